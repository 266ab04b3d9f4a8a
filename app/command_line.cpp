#include "app/command_line.h"

#include <string.h>
#include <sys/prctl.h>

#include <algorithm>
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
    size_t start;  // in the joined text
    size_t length;
    size_t argument;  // index into CommandLine::arguments
    bool opensArgument;
};

struct Span {
    size_t start;
    size_t length;
};

// The arguments joined with single spaces (the text the log shows), and the
// tokens they hold.
struct CommandLine {
    std::string text;
    std::vector<Span> arguments;
    std::vector<Token> tokens;

    std::string_view Word(const Token& t) const {
        return std::string_view(text).substr(t.start, t.length);
    }
};

// Appends the tokens of one argument; false when it holds none.
bool Tokenise(CommandLine& line, size_t argument) {
    const Span span = line.arguments[argument];
    const std::string_view text = std::string_view(line.text).substr(span.start, span.length);
    bool any = false;
    size_t pos = text.find_first_not_of(kSeparators);
    while (pos != std::string_view::npos) {
        size_t end = text.find_first_of(kSeparators, pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        line.tokens.push_back(Token{span.start + pos, end - pos, argument, !any});
        any = true;
        pos = text.find_first_not_of(kSeparators, end);
    }
    return any;
}

bool TakesScriptingValue(std::string_view token);

bool TakesValue(std::string_view token) {
    return token == "-h" || token == "-u" || token == "-w" || token == "-t" ||
           TakesScriptingValue(token);
}

// Options of scripted silent runs -------------------------------------------
// (kept together: -report, -log, -keyring, -package, -dryrun, -verify, -help)

bool TakesScriptingValue(std::string_view token) {
    return token == "-report" || token == "-log" || token == "-keyring" || token == "-package";
}

std::string& ScriptingValue(PatchContext& context, std::string_view option) {
    if (option == "-report") {
        return context.reportPath;
    }
    if (option == "-keyring") {
        return context.keyringPath;
    }
    if (option == "-package") {
        return context.packagePath;
    }
    return context.logPath;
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
            ScriptingValue(context, word) = value;
        }
    } else {
        return false;
    }
    return true;
}

// A report, a dry run or a check of the installed patches belong to a silent
// run: the wizard would deliver what a script meant only to check. So do a
// keyring and a package folder given on the command line.
int CheckScriptingOptions(const PatchContext& context, int acceptable) {
    if (context.runMode != Silent &&
        (context.dryRun || context.verifyInstall || !context.reportPath.empty() ||
         !context.keyringPath.empty() || !context.packagePath.empty())) {
        return 0;
    }
    return acceptable;
}

// ---------------------------------------------------------------------------

// Overwrites a text that held a secret before its memory is given back.
void Cleanse(std::string& text) {
    text.resize(text.capacity());
    explicit_bzero(text.data(), text.size());
    text.clear();
}

// Which bytes of the joined text the log must not show: every token after a
// "-w" token (also one that was itself taken as the value of another option,
// as in "-u -w secret"), the whole argument when such a token opens it (for
// "-w Pass,Word1" the password the user meant is the whole argument), and
// every other place where a password given occurs.
std::vector<bool> SecretBytes(const CommandLine& line, const std::vector<std::string>& passwords) {
    std::vector<bool> secret(line.text.size(), false);
    auto mark = [&](size_t start, size_t length) {
        std::fill(secret.begin() + static_cast<ptrdiff_t>(start),
                  secret.begin() + static_cast<ptrdiff_t>(start + length), true);
    };
    for (size_t i = 1; i < line.tokens.size(); ++i) {
        if (line.Word(line.tokens[i - 1]) != "-w") {
            continue;
        }
        const Token& value = line.tokens[i];
        if (value.opensArgument) {
            const Span argument = line.arguments[value.argument];
            mark(argument.start, argument.length);
        } else {
            mark(value.start, value.length);
        }
    }
    for (const std::string& password : passwords) {
        if (password.empty()) {
            continue;
        }
        for (size_t at = line.text.find(password); at != std::string::npos;
             at = line.text.find(password, at + 1)) {
            mark(at, password.size());
        }
    }
    return secret;
}

// text[start, start + length) with each run of secret bytes shown as one mask.
std::string Masked(const CommandLine& line, const std::vector<bool>& secret, size_t start,
                   size_t length) {
    std::string out;
    for (size_t i = start; i < start + length; ++i) {
        if (!secret[i]) {
            out += line.text[i];
        } else if (i == start || !secret[i - 1]) {
            out += kPasswordMask;
        }
    }
    return out;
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

// The walk over the tokens, shared by both forms of the command line. When
// argv is given, the secret bytes of its arguments are overwritten.
int Parse(PatchContext& context, CommandLine& line, std::string& firstToken, char** argv) {
    context.runMode = Wizard;
    int acceptable = 1;
    bool noWindow = false;
    ServerSession& server = *context.server;

    std::vector<std::string> passwords;
    std::vector<const Token*> timeouts;
    const std::vector<Token>& tokens = line.tokens;
    std::vector<std::string> words;
    words.reserve(tokens.size());
    for (const Token& token : tokens) {
        words.emplace_back(line.Word(token));
    }
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string_view word = line.Word(tokens[i]);
        if (TakesScriptingValue(word) || word == "-dryrun" || word == "-verify" ||
            word == "-help") {
            ReadScriptingOption(context, words, i, acceptable);
        } else if (word == "-noui") {
            noWindow = true;
        } else if (word == "-restart") {
            context.restartAction = Restart;
        } else if (word == "-reboot") {
            context.restartAction = Reboot;
        } else if (word == "-localsilentinstall") {
            context.localSilentInstall = 1;
        } else if (TakesValue(word)) {
            if (i + 1 >= tokens.size()) {
                acceptable = 0;
                break;
            }
            const Token& token = tokens[++i];
            const std::string_view value = line.Word(token);
            if (word == "-h") {
                server.hostName = value;
            } else if (word == "-u") {
                server.userName = value;
            } else if (word == "-w") {
                server.password = value;
                passwords.emplace_back(value);
                context.passwordGiven = true;
            } else {
                timeouts.push_back(&token);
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

    const std::vector<bool> secret = SecretBytes(line, passwords);
    WriteLog("ParseCommandLine : Commande line %s \n",
             Masked(line, secret, 0, line.text.size()).c_str());
    for (const Token* t : timeouts) {
        WriteLog("ParseCommandLine : Time out given by user %s minute\n",
                 Masked(line, secret, t->start, t->length).c_str());
    }
    firstToken =
        tokens.empty() ? std::string() : Masked(line, secret, tokens[0].start, tokens[0].length);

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
    // A password given here, or one the wizard will ask for, must not end up
    // in a core dump.
    if (!passwords.empty() || context.runMode == Wizard) {
        prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    }

    if (argv != nullptr) {
        for (size_t a = 0; a < line.arguments.size(); ++a) {
            char* argument = argv[a + 1];
            for (size_t i = 0; i < line.arguments[a].length; ++i) {
                if (secret[line.arguments[a].start + i]) {
                    argument[i] = 'x';
                }
            }
        }
    }
    for (std::string& password : passwords) {
        Cleanse(password);
    }
    for (std::string& word : words) {
        Cleanse(word);
    }
    Cleanse(line.text);
    return CheckScriptingOptions(context, acceptable);
}

// Each argument on its own: one that holds no token is an empty token.
CommandLine Join(const std::vector<std::string>& arguments) {
    CommandLine line;
    for (size_t a = 0; a < arguments.size(); ++a) {
        if (a > 0) {
            line.text += ' ';
        }
        line.arguments.push_back(Span{line.text.size(), arguments[a].size()});
        line.text += arguments[a];
    }
    for (size_t a = 0; a < line.arguments.size(); ++a) {
        if (!Tokenise(line, a)) {
            line.tokens.push_back(Token{line.arguments[a].start, 0, a, true});
        }
    }
    return line;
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

int ParseArguments(PatchContext& context, const std::vector<std::string>& arguments,
                   std::string& firstToken) {
    CommandLine line = Join(arguments);
    return Parse(context, line, firstToken, nullptr);
}

int ParseArguments(PatchContext& context, int argc, char** argv, std::string& firstToken) {
    std::vector<std::string> arguments(argv + 1, argv + std::max(argc, 1));
    CommandLine line = Join(arguments);
    for (std::string& argument : arguments) {
        Cleanse(argument);
    }
    return Parse(context, line, firstToken, argv);
}

int ParseCommandLine(PatchContext& context, std::string& commandLine) {
    CommandLine line;
    line.text = commandLine;
    line.arguments.push_back(Span{0, commandLine.size()});
    Tokenise(line, 0);
    return Parse(context, line, commandLine, nullptr);
}

EarlyOptions ScanEarlyOptions(int argc, char** argv) {
    EarlyOptions early;
    const std::vector<std::string> arguments(argv + 1, argv + std::max(argc, 1));
    const CommandLine line = Join(arguments);
    for (size_t i = 0; i < line.tokens.size(); ++i) {
        const std::string_view token = line.Word(line.tokens[i]);
        if (token == "-help") {
            early.help = true;
        } else if (TakesValue(token) && i + 1 < line.tokens.size()) {
            ++i;
            if (token == "-log") {
                early.logPath = std::string(line.Word(line.tokens[i]));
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
           "  -h HOST[:PORT]      the print server; tls://HOST[:PORT] encrypts and verifies it\n"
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
           "  -keyring FILE       silent run: deliver only a package signed by a CA of FILE "
           "(PEM)\n"
           "  -package DIR        silent run: deliver the package in DIR (verified with the "
           "keyring)\n"
           "  -help               print this text and end\n"
           "Environment:\n"
           "  ORVEX_PASSWORD      the password of a silent run given no -w\n"
           "  ORVEX_CA_FILE       tls:// hosts: the CA certificates to verify the server with\n"
           "  ORVEX_CLIENT_CERT, ORVEX_CLIENT_KEY  tls:// hosts: a client certificate and its "
           "key\n"
           "  ORVEX_KEYRING       the keyring without -keyring; else "
           "/etc/orvex-patch/keyring.pem when present\n"
           "Exit codes: 0 delivered (dry run: ready), 1 usage, package, incompatible or failed "
           "patch, 2 no connection,\n"
           "3 access denied, 4 host or user missing, 5/6 server lacks a prerequisite / does not "
           "fit, 7 out of memory,\n"
           "8/9/10 installed patches/device/printers unreadable, 11 patch file unreadable or not "
           "the packaged bytes,\n"
           "13 not an administrator.\n";
}
