// The program: start-up, dispatch to the wizard or the silent run, close-down.
#pragma once

namespace app {

// Returns the process exit code.
int RunOrvexPatch(int argc, char** argv);

}  // namespace app
