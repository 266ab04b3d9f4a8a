// The names inside a package folder, and where orvex-pack finds what it
// copies into packages (the program, its wizard and its parser library) and
// orvexd.
#pragma once

#include <string>

#include "core/wizard_module.h"

namespace orvex_pack {

inline constexpr const char* kProgramName = "orvex-patch";
inline constexpr const char* kListFileName = "patches.ini";
inline constexpr const char* kDescriptorName = "config.xml";
inline constexpr const char* kLicenseName = "license.txt";
// The parser library under the name the program loads it by.
inline constexpr const char* kParserLibraryName = ORVEX_XERCES_SONAME;
// The wizard, a module the program loads for a wizard run only.
inline constexpr const char* kWizardName = core::kWizardModuleName;
#ifdef ORVEX_WIZARD_MODULE
inline constexpr bool kBuiltWithWizard = true;
#else
inline constexpr bool kBuiltWithWizard = false;  // packages run silent only
#endif

// Installed: /usr/bin/orvex-pack takes them from /usr/lib/orvex-patch; in a
// build tree bin/orvex-pack takes them from lib/orvex-patch. Empty when our
// own path cannot be read.
std::string DefaultProgramFolder();
// orvexd beside orvex-pack, then in ../sbin, then on PATH; empty when none.
std::string FindOrvexd();

}  // namespace orvex_pack
