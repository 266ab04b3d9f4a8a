// patches.ini: the package's list of patches, read once at start-up.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"

// 1 when the catalogue holds at least one patch, else 0 (empty or refused).
int ReadPatchInfo(PatchContext& context);
// One record from the section named id, or none when the entry is broken.
std::unique_ptr<PatchRecord> CreatePatchInfo(const std::string& id, PatchContext& context);
