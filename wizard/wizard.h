// The six-page wizard of an interactive run.
#pragma once

namespace core {
struct PatchContext;
}  // namespace core

namespace wizard {

int BuildWizard(core::PatchContext& context);
int RunWizard(core::PatchContext& context);      // returns when the sheet closes
int DestroyWizard(core::PatchContext& context);  // waits for a running download worker first

}  // namespace wizard
