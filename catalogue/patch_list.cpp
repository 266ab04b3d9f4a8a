#include "catalogue/patch_list.h"

// Placeholder until the catalogue reader lands: every package is refused.
int ReadPatchInfo(PatchContext&) { return 0; }
std::unique_ptr<PatchRecord> CreatePatchInfo(const std::string&, PatchContext&) { return nullptr; }
