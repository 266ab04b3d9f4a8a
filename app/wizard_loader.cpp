#include "app/wizard_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/wizard_module.h"
#include "orvex/version.h"
#include "platform/program_path.h"

namespace app {

using core::kWizardEntrySymbol;
using core::kWizardModuleName;
using core::PatchContext;
using core::WizardEntry;
using core::WizardEntryMatches;
using core::WriteLog;

namespace {

struct LoadedWizard {
    const WizardEntry* entry = nullptr;
    std::string error;  // why there is none
};

LoadedWizard LoadWizardModule() {
#ifndef ORVEX_WIZARD_MODULE
    return {nullptr, "built without the wizard"};
#else
    // Only from the folder of the program file itself (the kernel's name for
    // it, links resolved): never the working directory, the loader's search
    // path or a folder the environment names, where a planted file would run.
    const std::string program = platform::ProgramPath();
    const size_t slash = program.rfind('/');
    if (slash == std::string::npos) {
        return {nullptr, "cannot load the wizard: the program's own folder is unknown"};
    }
    const std::string path = program.substr(0, slash + 1) + kWizardModuleName;
    // dlopen would wait on a fifo: only a regular file (or a link to one) is tried.
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return {nullptr, "cannot load the wizard: " + path + ": " + std::strerror(errno)};
    }
    if (!S_ISREG(info.st_mode)) {
        return {nullptr, "cannot load the wizard: " + path + ": not a regular file"};
    }
    // Every symbol bound now: a module that does not fit fails here, not in
    // the middle of the wizard.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = dlerror();
        std::string why = error != nullptr ? error : path;
        std::replace(why.begin(), why.end(), '\n', ' ');
        return {nullptr, "cannot load the wizard: " + why};
    }
    // The module stays loaded until the process ends: Qt's libraries leave
    // exit handlers behind that must find them there.
    const auto* entry = static_cast<const WizardEntry*>(dlsym(handle, kWizardEntrySymbol));
    if (entry == nullptr || !WizardEntryMatches(*entry, ORVEX_VERSION)) {
        return {nullptr, "cannot load the wizard: " + path +
                             " is not the wizard of this program (" + ORVEX_VERSION + ")"};
    }
    return {entry, {}};
#endif
}

// Loaded once per run, when first asked for.
const LoadedWizard& TheWizard() {
    static const LoadedWizard wizard = [] {
        LoadedWizard loaded = LoadWizardModule();
        if (loaded.entry == nullptr) {
            WriteLog("LoadWizardModule: %s\n", loaded.error.c_str());
        }
        return loaded;
    }();
    return wizard;
}

}  // namespace

void RunWizardFromModule(PatchContext& context) {
    const LoadedWizard& wizard = TheWizard();
    if (wizard.entry == nullptr) {
        std::fprintf(stderr, "orvex-patch: %s (use -noui for a silent run)\n",
                     wizard.error.c_str());
        return;
    }
    wizard.entry->run(context);
}

void ShowWizardStartupError(const std::string& caption, const std::string& text) {
    const LoadedWizard& wizard = TheWizard();
    if (wizard.entry == nullptr) {
        std::fprintf(stderr, "%s %s\n", caption.c_str(), text.c_str());
        return;
    }
    wizard.entry->showStartupError(caption, text);
}

}  // namespace app
