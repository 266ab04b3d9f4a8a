// orvex-pack lint: checks a package folder the way the program reads it,
// through the program's own readers.
#pragma once

#include <string>
#include <vector>

#include "tools/pack/findings.h"

namespace orvex_pack {

// folder: the package to check. shownAs: how findings name it (build checks
// a folder before it gets its final name); empty: as folder. signature:
// whether an unsigned package, or a signature its files no longer match, is
// a finding (build checks an unsigned package it was not asked to sign
// without it).
std::vector<Finding> LintPackage(const std::string& folder, const std::string& shownAs = "",
                                 bool signature = true);

}  // namespace orvex_pack
