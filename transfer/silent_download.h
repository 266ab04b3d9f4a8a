// The whole transfer of a silent run.
#pragma once

#include "app/context.h"

inline constexpr int kTransferBlockSize = 65536;
inline constexpr int kRestartDelayMs = 5000;

// 0 when every patch was delivered; otherwise the status of the latest failure.
int DoDownload(PatchContext* context);
