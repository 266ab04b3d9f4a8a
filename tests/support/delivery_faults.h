// The delivery fault cases, one table for both front ends: each row is a
// server fault (orvexd "faults") and a patch list, with what the silent run
// and the wizard must make of it.
#pragma once

#include <string>
#include <vector>

struct DeliveryFault {
    const char* name;
    std::string faults;          // orvexd "faults" array
    std::string queue;           // the server's one logical printer
    std::string patches;         // one letter a patch: G a good patch, M one whose file is missing
    bool neverFinishes = false;  // the job stays in progress: run on the fake clock
    // Silent run: the status of DoDownload, a line its log must hold (or
    // none), and how many patches the server installs (-1: timing decides).
    int silentStatus;
    const char* silentLogLine;
    int installed;
    // Wizard: the status list's line of the failing patch (after its id),
    // and the text of the error box ("%s" is the failing patch's file path,
    // "%i" its id; empty: no box).
    const char* wizardLine;
    const char* wizardError;
};

// The rows; a failing patch's id is "<n>-P" with n its 1-based place.
std::vector<DeliveryFault> DeliveryFaults();
// The error box text of a row for a failing patch.
std::string ExpectedWizardError(const DeliveryFault& fault, const std::string& patchFile,
                                const std::string& patchId);
