// The wizard of an interactive run comes from its module beside the program
// (core/wizard_module.h), loaded only when the wizard runs: a silent run
// never loads Qt, and runs where Qt is not installed.
#pragma once

#include <string>

namespace core {
struct PatchContext;
}  // namespace core

namespace app {

// Runs the whole wizard. Without its module (or with one from another build)
// says so in one line on standard error and in the log, and returns.
void RunWizardFromModule(core::PatchContext& context);

// The configuration error of a wizard run: the module's message box, or the
// same words in one line on standard error when the module cannot be loaded.
void ShowWizardStartupError(const std::string& caption, const std::string& text);

}  // namespace app
