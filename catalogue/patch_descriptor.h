// config.xml: product families and their prerequisite patches.
#pragma once

#include <string>

#include "core/context.h"

// Appends the descriptor's products to descriptorProducts. 0 when the
// document was walked, 1 when the parser could not start or the root is empty.
int ReadPatchDescriptor(const std::string& path, PatchContext& context);
