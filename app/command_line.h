// The command line of both run modes.
#pragma once

#include <string>
#include <vector>

#include "app/run_options.h"
#include "core/context.h"

namespace app {

// One line, for standard error after a rejected command line.
inline constexpr const char* kUsageLine =
    "usage: orvex-patch [-noui | -localsilentinstall] [-h host] [-u user] [-w password] "
    "[-t minutes] [-restart | -reboot] [-report file] [-dryrun] [-verify] [-q] [-log file] "
    "[-keyring file] [-package dir] [-help]\n";

// The text after the program name: argv[1..] joined with single spaces.
std::string JoinArguments(int argc, char** argv);

// Whether a command line can be run (a refused one ends the program with
// "command line error" in the log and exit code 1).
enum class CommandLineVerdict { Acceptable, Refused };

// Whether the command line is acceptable. Each argument is split
// further at runs of spaces, commas, tabs and line feeds, and one that holds
// nothing else (an empty one, say) gives no token, except where it is an
// option's value: the value of -report, -log, -keyring or -package is the whole argument, never
// split, and an empty or blank value of -h, -u or -w is an empty value (so
// that `-w ""` gives an empty password instead of taking the next option as
// one). The logon fields and the run mode go into context, the switches into
// options. firstToken receives the first token as the log may show it;
// problem, when given, why the line was refused (one line, any password
// masked).
CommandLineVerdict ParseArguments(core::PatchContext& context, RunOptions& options,
                                  const std::vector<std::string>& arguments,
                                  std::string& firstToken, std::string* problem = nullptr);
// The same for the program's own argv; afterwards every password on it is
// overwritten, so that it no longer shows in the process's command line.
CommandLineVerdict ParseArguments(core::PatchContext& context, RunOptions& options, int argc,
                                  char** argv, std::string& firstToken,
                                  std::string* problem = nullptr);
// The command line as one text, split at the same separators (quotes mean
// nothing). Afterwards `commandLine` holds its first token, as the log may
// show it.
CommandLineVerdict ParseCommandLine(core::PatchContext& context, RunOptions& options,
                                    std::string& commandLine);

// Options of scripted silent runs -------------------------------------------

// What must be known before the log is opened, found by the same walk as
// ParseArguments's (a value is never taken for an option).
struct EarlyOptions {
    bool help = false;    // -help: print HelpText and end
    std::string logPath;  // -log FILE of an acceptable command line; empty: the default log
};
EarlyOptions ScanEarlyOptions(int argc, char** argv);

// The -help text: version, usage, one line per option, the environment.
std::string HelpText(const std::string& version);

}  // namespace app
