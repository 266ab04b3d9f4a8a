// The one record the wizard module exports for the program (core/wizard_module.h).
#include "core/wizard_module.h"

#include "orvex/version.h"
#include "wizard/message_box.h"
#include "wizard/wizard.h"

using core::kWizardInterfaceVersion;
using core::PatchContext;
using core::ServerSession;
using core::WizardEntry;
using core::WizardState;

namespace {

// Builds, runs and tears down the wizard on one context, in that order.
void RunWholeWizard(PatchContext& context) {
    wizard::BuildWizard(context);
    wizard::RunWizard(context);
    wizard::DestroyWizard(context);
}

}  // namespace

extern "C" {
extern const WizardEntry OrvexWizardEntry;
// C linkage keeps the symbol name unmangled. The fields are, in order: interface version, product
// version, the compiled sizes of the three shared structures, then the run and startup-error
// functions.
const WizardEntry OrvexWizardEntry = {
    kWizardInterfaceVersion, ORVEX_VERSION,   sizeof(PatchContext),     sizeof(ServerSession),
    sizeof(WizardState),     &RunWholeWizard, &wizard::ShowStartupError};
}
