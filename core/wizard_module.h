// The wizard lives in a module of its own (Qt and all), which the program
// loads from its own folder only for a wizard run, so that a silent run never
// loads Qt. The module exports one record, and takes everything else it uses
// from the program that loaded it.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "core/context.h"
#include "core/server_session.h"

namespace core {

// The module's file name, beside the program.
inline constexpr const char* kWizardModuleName = "orvex-patch-wizard.so";
// The record's name: `extern "C" const WizardEntry OrvexWizardEntry`.
inline constexpr const char* kWizardEntrySymbol = "OrvexWizardEntry";
// Raised whenever WizardEntry changes.
inline constexpr int kWizardInterfaceVersion = 1;

struct WizardEntry {
    int interfaceVersion;  // first, so that any later layout is refused unread
    // The module works on the program's records in place: one built from
    // other sources than the program is refused before it is used.
    const char* programVersion;
    std::size_t contextSize;
    std::size_t sessionSize;
    std::size_t wizardStateSize;
    // BuildWizard, RunWizard and DestroyWizard of a wizard run.
    void (*run)(PatchContext& context);
    // The configuration error of a wizard run, before any window exists.
    void (*showStartupError)(const std::string& caption, const std::string& text);
};

// Whether a module's record was built from the same sources as this program.
inline bool WizardEntryMatches(const WizardEntry& entry, const char* programVersion) {
    return entry.interfaceVersion == kWizardInterfaceVersion && entry.programVersion != nullptr &&
           std::strcmp(entry.programVersion, programVersion) == 0 &&
           entry.contextSize == sizeof(PatchContext) &&
           entry.sessionSize == sizeof(ServerSession) &&
           entry.wizardStateSize == sizeof(WizardState) && entry.run != nullptr &&
           entry.showStartupError != nullptr;
}

}  // namespace core
