// Decides per patch: incompatible, already installed, prerequisites missing,
// or to be sent.
#pragma once

#include <string>

#include "core/context.h"
#include "core/status.h"

namespace compat {

// Success when every patch fits and has its prerequisites, else Failure.
core::Status UpdateDownloadList(core::PatchContext& context);
// True when the prerequisites are met; false when some are missing (noted in
// missingPrerequisites).
bool DoDependencyCheck(const core::PatchRecord& record, core::PatchContext& context);
bool CompatibilityMatch(const core::PatchRecord& record, const core::PatchContext& context);
bool IsPatchInstalled(const std::string& id, const core::PatchContext* context);

}  // namespace compat
