// The whole transfer of a silent run.
#pragma once

#include "core/context.h"
#include "core/status.h"
#include "transfer/delivery.h"

namespace transfer {

inline constexpr int kRestartDelayMs = 5000;

// Success when every patch was delivered; otherwise the status of the latest
// failure. observer: also told of every step (a report); none is fine.
// context.dryRun: only logs what would be sent. context.verifyInstall: a patch
// whose id is not in the server's installed-patch file after its job ended
// fails with Failure.
Status DoDownload(PatchContext* context, DeliveryObserver* observer = nullptr);

}  // namespace transfer
