// The command line's switches: what the run was asked to do besides whom to
// log on to (the session's logon fields and the run mode stay in the
// context). The entry point owns the record; code below app/ is handed
// only the switches it acts on.
#pragma once

#include <string>

namespace app {

struct RunOptions {
    bool dryRun = false;         // -dryrun: judge every patch, send nothing, never restart
    bool verifyInstall = false;  // -verify: re-read the installed-patch file after each patch
    bool passwordGiven = false;  // -w was given (else a silent run may take ORVEX_PASSWORD)
    bool quiet = false;          // -q: no progress line on a terminal
    bool helpRequested = false;  // -help
    std::string reportPath;      // empty: no report
    std::string logPath;         // empty: kDefaultLogName in the working directory
    std::string keyringPath;     // -keyring FILE; empty: ORVEX_KEYRING, else the system keyring
    std::string packagePath;     // -package DIR: the package read instead of the program's folder
};

}  // namespace app
