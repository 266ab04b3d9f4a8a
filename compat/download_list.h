// Decides per patch: incompatible, already installed, prerequisites missing,
// or to be sent.
#pragma once

#include <string>

#include "core/context.h"
#include "core/status.h"

namespace compat {

// Success when every patch fits and has its prerequisites, else Failure.
Status UpdateDownloadList(PatchContext& context);
// True when the prerequisites are met; false when some are missing (noted in
// missingPrerequisites).
bool DoDependencyCheck(const PatchRecord& record, PatchContext& context);
bool CompatibilityMatch(const PatchRecord& record, const PatchContext& context);
bool IsPatchInstalled(const std::string& id, const PatchContext* context);

}  // namespace compat
