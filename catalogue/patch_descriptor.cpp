#include "catalogue/patch_descriptor.h"

int ReadPatchDescriptor(const std::string&, PatchContext&) { return 1; }
