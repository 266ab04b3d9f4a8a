// The six-page wizard of an interactive run.
#pragma once

struct PatchContext;

namespace wizard {

int BuildWizard(PatchContext& context);
int RunWizard(PatchContext& context);      // returns when the sheet closes
int DestroyWizard(PatchContext& context);  // waits for a running download worker first

}  // namespace wizard
