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
    return token == "-h" || token == "-u" || token == "-w" || token == "-t";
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
    return acceptable;
}
