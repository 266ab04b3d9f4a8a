// The whole transfer of a silent run.
#pragma once

#include "core/context.h"
#include "core/status.h"
#include "transfer/delivery.h"

namespace transfer {

inline constexpr int kRestartDelayMs = 5000;

// What the command line asks of a silent delivery.
struct SilentSwitches {
    bool dryRun = false;  // only logs what would be sent; never restarts
    // A patch whose id is not in the server's installed-patch file after its
    // job ended fails with Failure.
    bool verifyInstall = false;
    bool showProgress = false;  // a progress line per patch on standard error
};

// Success when every patch was delivered; otherwise the status of the latest
// failure. observer: also told of every step (a report); none is fine.
core::Status DoDownload(core::PatchContext* context, const SilentSwitches& switches,
                        DeliveryObserver* observer = nullptr);

}  // namespace transfer
