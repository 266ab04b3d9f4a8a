// The command line of both run modes.
#pragma once

#include <string>

#include "core/context.h"

// The text after the program name: argv[1..] joined with single spaces.
std::string JoinArguments(int argc, char** argv);
// 1 when the command line is acceptable, 0 when not. Tokenises the text in
// place, so afterwards `commandLine` holds its first token.
int ParseCommandLine(PatchContext& context, std::string& commandLine);
