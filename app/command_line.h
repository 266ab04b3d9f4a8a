// The command line of both run modes.
#pragma once

#include <string>

#include "core/context.h"

// One line, for standard error after a rejected command line.
inline constexpr const char* kUsageLine =
    "usage: orvex-patch [-noui | -localsilentinstall] [-h host] [-u user] [-w password] "
    "[-t minutes] [-restart | -reboot] [-report file] [-dryrun] [-verify] [-log file] [-help]\n";

// The text after the program name: argv[1..] joined with single spaces.
std::string JoinArguments(int argc, char** argv);
// 1 when the command line is acceptable, 0 when not. Tokenises the text in
// place, so afterwards `commandLine` holds its first token.
int ParseCommandLine(PatchContext& context, std::string& commandLine);

// Options of scripted silent runs -------------------------------------------

// What must be known before the log is opened, found by the same walk as
// ParseCommandLine's (a value is never taken for an option).
struct EarlyOptions {
    bool help = false;    // -help: print HelpText and end
    std::string logPath;  // -log FILE; empty: the default log
};
EarlyOptions ScanEarlyOptions(const std::string& commandLine);
// The -help text: version, usage, one line per option, the environment.
std::string HelpText(const std::string& version);
