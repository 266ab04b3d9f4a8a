// A build without Qt: the wizard run explains itself and ends.
#include <cstdio>

#include "wizard/message_box.h"
#include "wizard/wizard.h"

int BuildWizard(PatchContext&) {
    fputs("orvex-patch: built without the wizard (use -noui for a silent run)\n", stderr);
    return 1;
}
int RunWizard(PatchContext&) {
    return 1;
}
int DestroyWizard(PatchContext&) {
    return 1;
}
void ShowStartupError(const std::string& caption, const std::string& text) {
    fprintf(stderr, "%s %s\n", caption.c_str(), text.c_str());
}
