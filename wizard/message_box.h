// Message boxes of the program, behind one small interface so that tests can
// script the answers.
#pragma once

#include <string>

// The configuration error before any window exists: error icon, no owner,
// brought to the foreground.
void ShowStartupError(const std::string& caption, const std::string& text);
