// Where the running program lives.
#pragma once

#include <string>

namespace platform {

// Full path of the running program file; empty when it cannot be read.
std::string ProgramPath();

}  // namespace platform
