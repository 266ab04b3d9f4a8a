// Status codes shared across the program. Operations that can fail return a
// 32-bit integer; 0 is success. Step-specific codes live with their step.
#pragma once

#include <cstdint>

namespace status {
inline constexpr int32_t kSuccess = 0;
inline constexpr int32_t kFailure = 1;
inline constexpr int32_t kAccessDenied = 3;    // client-library status -2
inline constexpr int32_t kInvalidArgument = 4; // a required argument missing or invalid
inline constexpr int32_t kOutOfMemory = 7;
inline constexpr int32_t kReadFailure = 11;    // a read failed during a silent transfer
}  // namespace status
