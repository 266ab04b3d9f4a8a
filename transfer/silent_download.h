// The whole transfer of a silent run.
#pragma once

#include "core/context.h"
#include "core/status.h"
#include "transfer/delivery.h"

inline constexpr int kRestartDelayMs = 5000;

// Success when every patch was delivered; otherwise the status of the latest
// failure. observer: also told of every step (a report); none is fine.
Status DoDownload(PatchContext* context, DeliveryObserver* observer = nullptr);
