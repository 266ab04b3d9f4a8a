// Whether a window can be shown at all, and the one QApplication of a run.
#pragma once

#include <memory>

class QApplication;

namespace wizard {

// False when there is neither a display nor a chosen Qt platform: Qt would
// abort the program instead of reporting.
bool CanOpenDisplay();
// A QApplication when none exists yet (the caller keeps it), else none.
std::unique_ptr<QApplication> MakeApplicationIfNone();

}  // namespace wizard
