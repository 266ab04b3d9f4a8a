#include "app/command_line.h"

#include <cctype>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace {

constexpr std::string_view kSeparators = " ,\t\n";
constexpr const char* kLocalHost = "127.0.0.1";
constexpr const char* kPasswordMask = "********";
constexpr int32_t kMaxTimeoutMinutes = 5;

struct Token {
    size_t start;
    size_t length;
};

// Options of scripted silent runs -------------------------------------------
// (kept together: -report, -log, -dryrun, -verify, -help)

bool TakesScriptingValue(std::string_view token) {
    return token == "-report" || token == "-log";
}

// Reads the option at words[i] (and its value) when it is one of these;
// false when it is not.
bool ReadScriptingOption(PatchContext& context, const std::vector<std::string>& words, size_t& i,
                         int& acceptable) {
    const std::string& word = words[i];
    if (word == "-dryrun") {
        context.dryRun = true;
    } else if (word == "-verify") {
        context.verifyInstall = true;
    } else if (word == "-help") {
        context.helpRequested = true;
    } else if (TakesScriptingValue(word)) {
        if (i + 1 >= words.size()) {
            acceptable = 0;
            return true;
        }
        const std::string& value = words[++i];
        if (value.empty()) {
            acceptable = 0;  // a file must be named; the walk goes on
        } else {
            (word == "-report" ? context.reportPath : context.logPath) = value;
        }
    } else {
        return false;
    }
    return true;
}

// A report, a dry run or a check of the installed patches belong to a silent
// run: the wizard would deliver what a script meant only to check.
int CheckScriptingOptions(const PatchContext& context, int acceptable) {
    if (context.runMode != Silent &&
        (context.dryRun || context.verifyInstall || !context.reportPath.empty())) {
        return 0;
    }
    return acceptable;
}

// ---------------------------------------------------------------------------

std::vector<Token> Tokenise(const std::string& text) {
    std::vector<Token> tokens;
    size_t pos = text.find_first_not_of(kSeparators);
    while (pos != std::string::npos) {
        size_t end = text.find_first_of(kSeparators, pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        tokens.push_back(Token{pos, end - pos});
        pos = text.find_first_not_of(kSeparators, end);
    }
    return tokens;
}

bool TakesValue(std::string_view token) {
    return token == "-h" || token == "-u" || token == "-w" || token == "-t" ||
           TakesScriptingValue(token);
}

// The command line as the log may show it: every password replaced by a mask,
// separators and all other text unchanged.
std::string MaskPasswords(const std::string& text, const std::vector<Token>& tokens) {
    std::string masked;
    size_t copied = 0;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string_view token(text.data() + tokens[i].start, tokens[i].length);
        if (!TakesValue(token) || i + 1 >= tokens.size()) {
            continue;
        }
        ++i;  // the value, whatever it looks like
        if (token == "-w") {
            masked.append(text, copied, tokens[i].start - copied);
            masked += kPasswordMask;
            copied = tokens[i].start + tokens[i].length;
        }
    }
    masked.append(text, copied, std::string::npos);
    return masked;
}

// Leading white space, an optional sign, then decimal digits; no digits gives 0.
int64_t ParseDecimal(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Anything this large is clamped anyway; stop before overflowing.
        if (value < INT64_C(1) << 40) {
            value = value * 10 + (text[i] - '0');
        }
    }
    return negative ? -value : value;
}

}  // namespace

std::string JoinArguments(int argc, char** argv) {
    std::string text;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) {
            text += ' ';
        }
        text += argv[i];
    }
    return text;
}

int ParseCommandLine(PatchContext& context, std::string& commandLine) {
    const std::vector<Token> tokens = Tokenise(commandLine);
    WriteLog("ParseCommandLine : Commande line %s \n", MaskPasswords(commandLine, tokens).c_str());

    context.runMode = Wizard;
    int acceptable = 1;
    bool noWindow = false;
    ServerSession& server = *context.server;

    std::vector<std::string> words;
    words.reserve(tokens.size());
    for (const Token& t : tokens) {
        words.push_back(commandLine.substr(t.start, t.length));
    }
    // The caller keeps the text cut at the first separator, as it would be
    // after tokenising in place.
    commandLine = words.empty() ? std::string() : words.front();

    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "-noui") {
            noWindow = true;
        } else if (word == "-restart") {
            context.restartAction = Restart;
        } else if (word == "-reboot") {
            context.restartAction = Reboot;
        } else if (word == "-localsilentinstall") {
            context.localSilentInstall = 1;
        } else if (ReadScriptingOption(context, words, i, acceptable)) {
            // -report, -log, -dryrun, -verify, -help
        } else if (TakesValue(word)) {
            if (i + 1 >= words.size()) {
                acceptable = 0;
                break;
            }
            const std::string& value = words[++i];
            if (word == "-h") {
                server.hostName = value;
            } else if (word == "-u") {
                server.userName = value;
            } else if (word == "-w") {
                server.password = value;
                context.passwordGiven = true;
            } else {
                WriteLog("ParseCommandLine : Time out given by user %s minute\n", value.c_str());
                const int64_t minutes = ParseDecimal(value);
                server.connectTimeoutMinutes =
                    minutes < 0 ? 0
                                : static_cast<int32_t>(
                                      minutes > kMaxTimeoutMinutes ? kMaxTimeoutMinutes : minutes);
            }
        } else {
            acceptable = 0;  // the walk goes on: later options still count
        }
    }

    bool silent = noWindow;
    if (context.localSilentInstall) {
        server.hostName = kLocalHost;
        server.localConnection = 1;
        silent = true;
    }
    if (acceptable && silent) {
        context.runMode = Silent;
        if (server.userName.empty()) {
            acceptable = 0;
        }
    }
    return CheckScriptingOptions(context, acceptable);
}

EarlyOptions ScanEarlyOptions(const std::string& commandLine) {
    EarlyOptions early;
    const std::vector<Token> tokens = Tokenise(commandLine);
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string_view token(commandLine.data() + tokens[i].start, tokens[i].length);
        if (token == "-help") {
            early.help = true;
        } else if (TakesValue(token) && i + 1 < tokens.size()) {
            ++i;
            if (token == "-log") {
                early.logPath = commandLine.substr(tokens[i].start, tokens[i].length);
            }
        }
    }
    return early;
}

std::string HelpText(const std::string& version) {
    return "orvex-patch " + version +
           ": delivers the patches of its package to an Orvex print server.\n" + kUsageLine +
           "  -noui               silent run: no window; exit code, log and report tell the "
           "outcome\n"
           "  -localsilentinstall silent run against the server on this machine (127.0.0.1)\n"
           "  -h HOST[:PORT]      the print server\n"
           "  -u USER             the user to log on as, an administrator (default admin)\n"
           "  -w PASSWORD         the password; every local user can read it (ps): prefer "
           "ORVEX_PASSWORD\n"
           "  -t MINUTES          how long a silent run keeps trying to connect, 0 to 5 "
           "(default 5)\n"
           "  -restart            restart the server's service after a successful silent run\n"
           "  -reboot             reboot the server after a successful silent run\n"
           "  -report FILE        silent run: write a JSON report to FILE (also when it fails)\n"
           "  -dryrun             silent run: connect, check every patch, send nothing, never "
           "restart\n"
           "  -verify             silent run: a patch missing from the server's installed "
           "patches after its job fails\n"
           "  -log FILE           write the log to FILE instead of ./zirorodeverozo.log\n"
           "  -help               print this text and end\n"
           "Environment:\n"
           "  ORVEX_PASSWORD      the password of a silent run given no -w\n"
           "Exit codes: 0 delivered (dry run: ready), 1 usage, package, incompatible or failed "
           "patch, 2 no connection,\n"
           "3 access denied, 4 host or user missing, 5/6 server lacks a prerequisite / does not "
           "fit, 7 out of memory,\n"
           "8/9/10 installed patches/device/printers unreadable, 11 patch file unreadable or not "
           "the packaged bytes,\n"
           "13 not an administrator.\n";
}
