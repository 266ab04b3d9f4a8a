/*
 * Builds, runs and tears down the patch wizard, keeping the sheet and possibly a QApplication in
 * the context's WizardState. BuildWizard must come first: it checks for a display, makes an
 * application only if none exists, adds the six pages in order and hands a SheetHolder to the
 * context. RunWizard then starts the sheet and blocks in its modal loop, and DestroyWizard stops
 * any worker thread before freeing the holder. Each entry point returns 1 whatever happens.
 */
#include "wizard/wizard.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "core/context.h"
#include "core/log.h"
#include "wizard/display.h"
#include "wizard/pages.h"
#include "wizard/sheet.h"

namespace wizard {

using core::PatchContext;
using core::WizardState;
using core::WizardUi;
using core::WriteLog;

namespace {

// What WizardState.sheet holds: the application (when the wizard made it)
// outlives the sheet.
struct SheetHolder final : WizardUi {
    std::unique_ptr<QApplication> application;
    std::unique_ptr<WizardSheet> sheet;

    // Frees the sheet while the application its widgets need still exists.
    ~SheetHolder() override { sheet.reset(); }
};

SheetHolder* Holder(PatchContext& context) {
    if (!context.wizard) {
        return nullptr;
    }
    // Only BuildWizard sets it, always to a SheetHolder.
    return static_cast<SheetHolder*>(context.wizard->sheet.get());
}

}  // namespace

bool CanOpenDisplay() {
    // Any one non-empty variable counts as a display; an empty value counts as unset.
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') {
            return true;
        }
    }
    return false;
}

std::unique_ptr<QApplication> MakeApplicationIfNone() {
    if (QApplication::instance() != nullptr) {
        // Null here means an outside application exists and the holder owns none.
        return nullptr;
    }
    // QApplication keeps references to argc and argv, so they are static and outlive it.
    static int argc = 1;
    static char name[] = "orvex-patch";
    static char* argv[] = {name, nullptr};
    return std::make_unique<QApplication>(argc, argv);
}

int BuildWizard(PatchContext& context) {
    if (!context.wizard || !context.server) {
        return 1;
    }
    if (!CanOpenDisplay()) {
        fprintf(stderr, "orvex-patch: no display for the wizard (use -noui for a silent run)\n");
        WriteLog("BuildWizard : no display\n");
        return 1;
    }
    auto holder = std::make_unique<SheetHolder>();
    holder->application = MakeApplicationIfNone();
    // Made after the application, since widgets need one.
    holder->sheet = std::make_unique<WizardSheet>(context);
    WizardSheet& sheet = *holder->sheet;
    sheet.addPage(std::make_unique<WelcomePage>(sheet, context));
    sheet.addPage(std::make_unique<LicencePage>(sheet, context));
    sheet.addPage(std::make_unique<LogonPage>(sheet, context));
    sheet.addPage(std::make_unique<ServerPage>(sheet, context));
    sheet.addPage(std::make_unique<DownloadPage>(sheet, context));
    sheet.addPage(std::make_unique<RestartPage>(sheet, context));
    // Handed over last, so SheetOf finds no sheet until every page is added.
    context.wizard->sheet = std::move(holder);
    return 1;
}

int RunWizard(PatchContext& context) {
    SheetHolder* holder = Holder(context);
    if (holder == nullptr || !holder->sheet) {
        return 1;
    }
    holder->sheet->start();
    holder->sheet->exec();
    return 1;
}

int DestroyWizard(PatchContext& context) {
    if (!context.wizard) {
        return 1;
    }
    WizardState& state = *context.wizard;
    if (state.workerThread.joinable()) {
        // A worker still running after the sheet closed stops at its next
        // check; nothing it uses is freed before it has ended.
        state.pauseEvent.Set();
        state.cancelEvent.Set();
        state.workerThread.join();
    }
    // Frees the sheet, and any application, only after the worker has ended.
    state.sheet.reset();
    return 1;
}

WizardSheet* SheetOf(PatchContext& context) {
    SheetHolder* holder = Holder(context);
    return holder != nullptr ? holder->sheet.get() : nullptr;
}

}  // namespace wizard
