// The program's status codes. Operations that can fail return a Status;
// Success is 0. The numbers are what the log prints and what a silent run
// exits with, so they never change; what each means is core/exit_status.h.
#pragma once

#include <cstdint>

namespace core {

enum class [[nodiscard]] Status : int32_t{
    Success = 0,
    Failure = 1,
    NoConnection = 2,
    AccessDenied = 3,        // client-library status -2
    InvalidArgument = 4,     // a required argument missing or invalid (also: no host or user)
    ServerPrerequisite = 5,  // the server lacks what the product check needs
    ServerMismatch = 6,      // system version or product does not fit the package
    OutOfMemory = 7,
    InstalledPatchesUnreadable = 8,
    DeviceUnreadable = 9,
    PrintersUnreadable = 10,
    ReadFailure = 11,  // a patch file could not be read (or its bytes are not the packaged ones)
    NotAdministrator = 13,
};

// The number, for "%d" log lines and the exit code only.
constexpr int Code(Status status) {
    return static_cast<int>(status);
}

constexpr bool Ok(Status status) {
    return status == Status::Success;
}

}  // namespace core
