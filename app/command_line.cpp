#include "app/command_line.h"

#include <string.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/server_session.h"

namespace app {

using core::PatchContext;
using core::RunMode;
using core::ServerAction;
using core::ServerSession;
using core::WriteLog;

namespace {

constexpr std::string_view kSeparators = " ,\t\n";
constexpr const char* kLocalHost = "127.0.0.1";
constexpr const char* kPasswordMask = "********";
// What a password becomes in the process's own command line. The memory of
// the arguments cannot grow, so it is one character whatever the password.
constexpr char kArgumentMask = '*';
constexpr int32_t kMaxTimeoutMinutes = 5;

struct Span {
    size_t start;
    size_t length;
};

struct Token {
    size_t start;  // in the joined text
    size_t length;
    size_t argument;  // index into CommandLine::arguments
    bool opensArgument;
    bool value;  // the walk takes it as the value of the option before it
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

// The options ----------------------------------------------------------------
// One row per option; a new option is one more row.

// What an option takes after it.
enum class Value {
    None,          // nothing: a flag
    Token,         // the next token, split from its argument like any other
    TokenOrEmpty,  // the same, but an empty or blank argument is an empty value
    Argument,      // the whole next argument, never split (a file name may hold spaces)
};

struct Walk;
using Apply = void (*)(Walk& walk, std::string_view value);

struct Option {
    std::string_view name;
    Value value;
    bool silentOnly;  // refused unless the run is silent
    Apply apply;
};

struct Walk {
    Walk(PatchContext& c, RunOptions& o) : context(c), options(o) {}

    // why, followed by the quoted token when there is one.
    void Refuse(std::string why, const Token* quoted = nullptr) {
        verdict = CommandLineVerdict::Refused;
        if (problem.empty()) {
            problem = std::move(why);
            problemToken = quoted;
        }
    }

    PatchContext& context;
    RunOptions& options;
    CommandLineVerdict verdict = CommandLineVerdict::Acceptable;
    bool noWindow = false;
    std::string problem;  // the first reason the line is refused
    const Token* problemToken = nullptr;
    std::vector<std::string_view> silentOnlyGiven;
    std::vector<std::string> passwords;
    std::vector<const Token*> timeouts;
    const Token* current = nullptr;  // the value being applied
};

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

const Option kOptions[] = {
    {"-noui", Value::None, false, [](Walk& w, std::string_view) { w.noWindow = true; }},
    {"-restart", Value::None, false,
     [](Walk& w, std::string_view) { w.context.restartAction = ServerAction::Restart; }},
    {"-reboot", Value::None, false,
     [](Walk& w, std::string_view) { w.context.restartAction = ServerAction::Reboot; }},
    {"-localsilentinstall", Value::None, false,
     [](Walk& w, std::string_view) { w.context.localSilentInstall = 1; }},
    {"-h", Value::TokenOrEmpty, false,
     [](Walk& w, std::string_view v) { w.context.server->hostName = v; }},
    {"-u", Value::TokenOrEmpty, false,
     [](Walk& w, std::string_view v) { w.context.server->userName = v; }},
    {"-w", Value::TokenOrEmpty, false,
     [](Walk& w, std::string_view v) {
         w.context.server->password = v;
         w.passwords.emplace_back(v);
         w.options.passwordGiven = true;
     }},
    {"-t", Value::Token, false,
     [](Walk& w, std::string_view v) {
         w.timeouts.push_back(w.current);
         const int64_t minutes = ParseDecimal(v);
         w.context.server->connectTimeoutMinutes =
             minutes < 0 ? 0
                         : static_cast<int32_t>(minutes > kMaxTimeoutMinutes ? kMaxTimeoutMinutes
                                                                             : minutes);
     }},
    // Scripted silent runs.
    {"-report", Value::Argument, true,
     [](Walk& w, std::string_view v) {
         if (v.empty()) {
             w.Refuse("-report needs a file name");  // the walk goes on
         } else {
             w.options.reportPath = v;
         }
     }},
    {"-dryrun", Value::None, true, [](Walk& w, std::string_view) { w.options.dryRun = true; }},
    {"-q", Value::None, true, [](Walk& w, std::string_view) { w.options.quiet = true; }},
    {"-verify", Value::None, true,
     [](Walk& w, std::string_view) { w.options.verifyInstall = true; }},
    {"-log", Value::Argument, false,
     [](Walk& w, std::string_view v) {
         if (v.empty()) {
             w.Refuse("-log needs a file name");
         } else {
             w.options.logPath = v;
         }
     }},
    {"-help", Value::None, false,
     [](Walk& w, std::string_view) { w.options.helpRequested = true; }},
    // Signed packages.
    {"-keyring", Value::Argument, true,
     [](Walk& w, std::string_view v) {
         if (v.empty()) {
             w.Refuse("-keyring needs a file name");
         } else {
             w.options.keyringPath = v;
         }
     }},
    {"-package", Value::Argument, true,
     [](Walk& w, std::string_view v) {
         if (v.empty()) {
             w.Refuse("-package needs a folder");
         } else {
             w.options.packagePath = v;
         }
     }},
};

const Option* FindOption(std::string_view word) {
    for (const Option& option : kOptions) {
        if (option.name == word) {
            return &option;
        }
    }
    return nullptr;
}

// Tokens ---------------------------------------------------------------------

// The pieces of one argument between separators.
std::vector<Span> Split(std::string_view text) {
    std::vector<Span> pieces;
    size_t pos = text.find_first_not_of(kSeparators);
    while (pos != std::string_view::npos) {
        size_t end = text.find_first_of(kSeparators, pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        pieces.push_back(Span{pos, end - pos});
        pos = text.find_first_not_of(kSeparators, end);
    }
    return pieces;
}

// Splits every argument at runs of separators, where no empty token occurs,
// except where an option takes its value: the value of an option that takes
// a whole argument is that argument as it is, and the value of -h, -u or -w
// is empty when its argument holds nothing else (so that -w "" is an empty
// password instead of taking the next option for one).
void Tokenise(CommandLine& line) {
    const Option* waiting = nullptr;  // an option whose value comes next
    for (size_t a = 0; a < line.arguments.size(); ++a) {
        const Span span = line.arguments[a];
        if (waiting != nullptr && waiting->value == Value::Argument) {
            line.tokens.push_back(Token{span.start, span.length, a, true, true});
            waiting = nullptr;
            continue;
        }
        const std::vector<Span> pieces =
            Split(std::string_view(line.text).substr(span.start, span.length));
        if (pieces.empty()) {
            if (waiting != nullptr && waiting->value == Value::TokenOrEmpty) {
                line.tokens.push_back(Token{span.start, 0, a, true, true});
                waiting = nullptr;
            }
            continue;
        }
        for (size_t p = 0; p < pieces.size(); ++p) {
            const Token token{span.start + pieces[p].start, pieces[p].length, a, p == 0,
                              waiting != nullptr};
            line.tokens.push_back(token);
            if (waiting != nullptr) {
                waiting = nullptr;
                continue;
            }
            const Option* option = FindOption(line.Word(token));
            if (option != nullptr && option->value != Value::None) {
                waiting = option;
            }
        }
    }
}

CommandLine Join(const std::vector<std::string>& arguments) {
    CommandLine line;
    for (size_t a = 0; a < arguments.size(); ++a) {
        if (a > 0) {
            line.text += ' ';
        }
        line.arguments.push_back(Span{line.text.size(), arguments[a].size()});
        line.text += arguments[a];
    }
    Tokenise(line);
    return line;
}

// Secrets --------------------------------------------------------------------

bool IsPasswordOption(std::string_view word) {
    return word == "-w" || word == "-W";
}

// Which bytes of the joined text the log must not show, token by token: the
// token after "-w" (or a mistyped "-W"; also when "-w" was itself taken as the
// value of another option, as in "-u -w secret"), and the rest of its argument
// when it opens one (for "-w Pass,Word1" the password meant is the whole
// argument); every token that begins with "-w" or "-W" and goes on
// ("-wSecret4"); and every word that is a password given. Only whole words:
// the same letters inside another value stay, or the mask would garble it and
// tell how short the password is.
std::vector<bool> SecretBytes(const CommandLine& line, const std::vector<std::string>& passwords) {
    std::vector<bool> secret(line.text.size(), false);
    auto mark = [&](size_t start, size_t length) {
        std::fill(secret.begin() + static_cast<ptrdiff_t>(start),
                  secret.begin() + static_cast<ptrdiff_t>(start + length), true);
    };
    const std::vector<Token>& tokens = line.tokens;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const Token& token = tokens[i];
        const std::string_view word = line.Word(token);
        if (i > 0 && IsPasswordOption(line.Word(tokens[i - 1]))) {
            if (token.opensArgument) {
                const Span argument = line.arguments[token.argument];
                mark(argument.start, argument.length);
            } else {
                mark(token.start, token.length);
            }
        }
        if (word.size() > 2 && IsPasswordOption(word.substr(0, 2))) {
            mark(token.start, token.length);
        }
    }
    // Word by word, so that a password is found also inside a value taken whole.
    for (const Span& word : Split(line.text)) {
        for (const std::string& password : passwords) {
            if (!password.empty() && line.text.compare(word.start, word.length, password) == 0) {
                mark(word.start, word.length);
            }
        }
    }
    return secret;
}

// text[start, start + length) with each run of secret bytes shown as mask.
std::string Masked(const CommandLine& line, const std::vector<bool>& secret, size_t start,
                   size_t length, std::string_view mask = kPasswordMask) {
    std::string out;
    for (size_t i = start; i < start + length; ++i) {
        if (!secret[i]) {
            out += line.text[i];
        } else if (i == start || !secret[i - 1]) {
            out += mask;
        }
    }
    return out;
}

// Overwrites the secrets in the program's own arguments, so that the process's
// command line (ps, /proc/PID/cmdline) no longer holds them: each run of
// secret bytes becomes one mask character. The kernel lays the arguments out
// one after another; then they are written back closed up, and what is left
// at the end of that memory is cleared. Arguments elsewhere (a caller's own
// array) are rewritten each in its own memory.
void MaskArguments(const CommandLine& line, const std::vector<bool>& secret, char** argv) {
    const size_t count = line.arguments.size();
    bool contiguous = true;
    for (size_t a = 0; a + 1 < count; ++a) {
        contiguous = contiguous && argv[a + 1] + line.arguments[a].length + 1 == argv[a + 2];
    }
    bool anySecret = false;
    for (const Span& span : line.arguments) {
        for (size_t i = 0; i < span.length; ++i) {
            anySecret = anySecret || secret[span.start + i];
        }
    }
    if (count == 0 || !anySecret) {
        return;
    }
    const std::string_view mask(&kArgumentMask, 1);
    if (!contiguous) {
        for (size_t a = 0; a < count; ++a) {
            const Span span = line.arguments[a];
            const std::string shown = Masked(line, secret, span.start, span.length, mask);
            std::copy(shown.begin(), shown.end(), argv[a + 1]);
            std::fill(argv[a + 1] + shown.size(), argv[a + 1] + span.length, '\0');
        }
        return;
    }
    char* const area = argv[1];
    const size_t areaLength =
        static_cast<size_t>(argv[count] - argv[1]) + line.arguments[count - 1].length + 1;
    std::vector<std::string> shown;
    shown.reserve(count);
    for (const Span& span : line.arguments) {
        shown.push_back(Masked(line, secret, span.start, span.length, mask));
    }
    char* at = area;
    for (size_t a = 0; a < count; ++a) {
        std::copy(shown[a].begin(), shown[a].end(), at);
        argv[a + 1] = at;
        at += shown[a].size();
        *at++ = '\0';
    }
    std::fill(at, area + areaLength, '\0');
    for (std::string& text : shown) {
        explicit_bzero(text.data(), text.size());
    }
}

// Overwrites a text that held a secret before its memory is given back.
void Cleanse(std::string& text) {
    text.resize(text.capacity());
    explicit_bzero(text.data(), text.size());
    text.clear();
}

// The walk ---------------------------------------------------------------------

// Applies each option in turn; an unknown one is refused and the walk goes on.
void ApplyOptions(Walk& walk, const CommandLine& line) {
    const std::vector<Token>& tokens = line.tokens;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string_view word = line.Word(tokens[i]);
        const Option* option = FindOption(word);
        if (option == nullptr) {
            // The walk goes on: later options still count.
            walk.Refuse("unknown option ", &tokens[i]);
            continue;
        }
        if (option->silentOnly) {
            walk.silentOnlyGiven.push_back(option->name);
        }
        if (option->value == Value::None) {
            option->apply(walk, {});
            continue;
        }
        if (i + 1 >= tokens.size()) {
            walk.Refuse(std::string(option->name) + " needs a value");
            break;
        }
        walk.current = &tokens[++i];
        option->apply(walk, line.Word(*walk.current));
        walk.current = nullptr;
    }
}

// The run mode the options ask for, and what it refuses.
void SettleRunMode(Walk& walk) {
    PatchContext& context = walk.context;
    ServerSession& server = *context.server;
    bool silent = walk.noWindow;
    if (context.localSilentInstall) {
        server.hostName = kLocalHost;
        server.localConnection = 1;
        silent = true;
    }
    if (walk.verdict == CommandLineVerdict::Acceptable && silent) {
        context.runMode = RunMode::Silent;
        if (server.userName.empty()) {
            walk.Refuse("a silent run needs a user name (-u)");
        }
    }
    // A report, a dry run or a check of the installed patches belong to a
    // silent run: the wizard would deliver what a script meant only to check.
    // So do a keyring and a package folder given on the command line.
    if (context.runMode != RunMode::Silent && !walk.silentOnlyGiven.empty()) {
        walk.Refuse(std::string(walk.silentOnlyGiven.front()) +
                    " belongs to a silent run (-noui or -localsilentinstall)");
    }
}

// Reads the tokens into the context; logs and writes nothing.
void WalkTokens(Walk& walk, const CommandLine& line) {
    walk.context.runMode = RunMode::Wizard;
    ApplyOptions(walk, line);
    SettleRunMode(walk);
}

// The log's lines of the command line and its time-outs, secrets masked.
void LogCommandLine(const Walk& walk, const CommandLine& line, const std::vector<bool>& secret) {
    WriteLog("ParseCommandLine : Commande line %s \n",
             Masked(line, secret, 0, line.text.size()).c_str());
    for (const Token* t : walk.timeouts) {
        WriteLog("ParseCommandLine : Time out given by user %s minute\n",
                 Masked(line, secret, t->start, t->length).c_str());
    }
}

// Why the walk refused the line, with its token masked like the log's.
std::string ProblemOf(const Walk& walk, const CommandLine& line, const std::vector<bool>& secret) {
    std::string problem = walk.problem;
    if (walk.problemToken != nullptr) {
        problem += Masked(line, secret, walk.problemToken->start, walk.problemToken->length);
    }
    return problem;
}

// Keeps the passwords out of core dumps and of the process's command line,
// and wipes every copy the walk made.
void ProtectSecrets(Walk& walk, CommandLine& line, const std::vector<bool>& secret, char** argv) {
    // A password given here, or one the wizard will ask for, must not end up
    // in a core dump.
    if (!walk.passwords.empty() || walk.context.runMode == RunMode::Wizard) {
        prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    }
    if (argv != nullptr) {
        MaskArguments(line, secret, argv);
    }
    for (std::string& password : walk.passwords) {
        Cleanse(password);
    }
    Cleanse(line.text);
}

// Both forms of the command line: the walk, then the log lines. When argv is
// given, the secrets in its arguments are overwritten.
CommandLineVerdict Parse(PatchContext& context, RunOptions& options, CommandLine& line,
                         std::string& firstToken, char** argv, std::string* problem) {
    Walk walk(context, options);
    WalkTokens(walk, line);

    const std::vector<bool> secret = SecretBytes(line, walk.passwords);
    LogCommandLine(walk, line, secret);
    const std::vector<Token>& tokens = line.tokens;
    firstToken =
        tokens.empty() ? std::string() : Masked(line, secret, tokens[0].start, tokens[0].length);
    if (problem != nullptr) {
        *problem = ProblemOf(walk, line, secret);
    }
    ProtectSecrets(walk, line, secret, argv);
    return walk.verdict;
}

std::vector<std::string> ArgumentsOf(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + std::max(argc, 1));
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

CommandLineVerdict ParseArguments(PatchContext& context, RunOptions& options,
                                  const std::vector<std::string>& arguments,
                                  std::string& firstToken, std::string* problem) {
    CommandLine line = Join(arguments);
    return Parse(context, options, line, firstToken, nullptr, problem);
}

CommandLineVerdict ParseArguments(PatchContext& context, RunOptions& options, int argc, char** argv,
                                  std::string& firstToken, std::string* problem) {
    std::vector<std::string> arguments = ArgumentsOf(argc, argv);
    CommandLine line = Join(arguments);
    for (std::string& argument : arguments) {
        Cleanse(argument);
    }
    return Parse(context, options, line, firstToken, argv, problem);
}

CommandLineVerdict ParseCommandLine(PatchContext& context, RunOptions& options,
                                    std::string& commandLine) {
    CommandLine line;
    line.text = commandLine;
    line.arguments.push_back(Span{0, commandLine.size()});
    Tokenise(line);
    return Parse(context, options, line, commandLine, nullptr, nullptr);
}

EarlyOptions ScanEarlyOptions(int argc, char** argv) {
    // The walk only: nothing logged, nothing overwritten.
    PatchContext scratch;
    scratch.server = std::make_unique<ServerSession>();
    scratch.server->userName = "admin";
    std::vector<std::string> arguments = ArgumentsOf(argc, argv);
    CommandLine line = Join(arguments);
    RunOptions options;
    Walk walk(scratch, options);
    WalkTokens(walk, line);
    for (std::string& argument : arguments) {
        Cleanse(argument);
    }
    for (std::string& password : walk.passwords) {
        Cleanse(password);
    }
    Cleanse(line.text);
    Cleanse(scratch.server->password);

    EarlyOptions early;
    early.help = options.helpRequested;
    // A file named on a refused command line may not be the one meant.
    if (walk.verdict == CommandLineVerdict::Acceptable) {
        early.logPath = options.logPath;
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
           "  -restart            restart the server's service after a silent run in which "
           "every patch went through\n"
           "  -reboot             reboot the server after a silent run in which every patch "
           "went through\n"
           "  -report FILE        silent run: write a JSON report to FILE (also when it fails)\n"
           "  -dryrun             silent run: connect, check every patch, send nothing, never "
           "restart\n"
           "  -verify             silent run: a patch missing from the server's installed "
           "patches after its job fails\n"
           "  -q                  silent run: no progress line on a terminal's standard "
           "error\n"
           "  -log FILE           write the log to FILE instead of ./zirorodeverozo.log\n"
           "  -keyring FILE       silent run: deliver only a package signed by a CA of FILE "
           "(PEM)\n"
           "  -package DIR        silent run: deliver the package in DIR (verified with the "
           "keyring)\n"
           "  -help               print this text and end\n"
           "The values of -report, -log, -keyring and -package are whole arguments, spaces and "
           "commas included.\n"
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

}  // namespace app
