// Placeholder until the wizard lands.
#include <cstdio>

#include "wizard/message_box.h"
#include "wizard/wizard.h"

// Each stub returns 1, as every path of the real entry points does.
int BuildWizard(PatchContext&) { return 1; }
int RunWizard(PatchContext&) { return 1; }
int DestroyWizard(PatchContext&) { return 1; }
// Without a wizard, the error goes to standard error as one line.
void ShowStartupError(const std::string& caption, const std::string& text) {
    fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}
