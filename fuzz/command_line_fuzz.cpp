// The command line: the input is argv[1..], arguments separated by NUL bytes.
// Besides not crashing, no password given may reach the log or stay in argv
// as a token of its own.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "core/context.h"
#include "core/log.h"
#include "core/server_session.h"
#include "fuzz/scratch_folder.h"

using app::ParseArguments;
using app::ParseCommandLine;
using app::RunOptions;
using core::CloseLog;
using core::CreatePatchContext;
using core::OpenLog;
using core::SetContextDefaults;

namespace {

const std::string& LogPath() {
    static const fuzz::ScratchFolder folder("orvex-fuzz-command-line");
    static const std::string path = folder.path() + "run.log";
    return path;
}

// The log as the program wrote it, with the file's CR LF undone, so that a CR
// it added is not taken for one given.
std::string LoggedText() {
    std::ifstream in(LogPath(), std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string log;
    for (size_t i = 0; i < file.size(); ++i) {
        if (!(file[i] == '\r' && i + 1 < file.size() && file[i + 1] == '\n')) {
            log += file[i];
        }
    }
    return log;
}

// A password the log's own words could spell out is not checked: the masks
// ("********" holds "*"), the words of its two lines, and a message cut at
// 1,023 characters whose last word runs into the next line's first. The log
// is checked whole, as an argument may spell a line's start.
bool Checkable(const std::string& password) {
    static const std::set<std::string, std::less<>> kLogWords = {"ParseCommandLine",
                                                                 ":",
                                                                 "Commande",
                                                                 "line",
                                                                 "Time",
                                                                 "out",
                                                                 "given",
                                                                 "by",
                                                                 "user",
                                                                 "minute"};
    return !password.empty() && password.find('*') == std::string::npos &&
           !kLogWords.contains(password) && password.find("ParseCommandLine") == std::string::npos;
}

// Whether text, split at the command line's separators, has password as a
// token of its own. Passwords are masked as whole tokens: the same letters
// inside another value ("-u admin -w a") stay.
bool HoldsToken(std::string_view text, const std::string& password) {
    constexpr std::string_view kSeparators = " ,\t\n";
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find_first_of(kSeparators, start), text.size());
        if (text.substr(start, end - start) == password) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> arguments;
    if (size > 0) {
        const std::string_view input(reinterpret_cast<const char*>(data), size);
        for (size_t start = 0;;) {
            const size_t end = input.find('\0', start);
            arguments.emplace_back(input.substr(start, end - start));
            if (end == std::string_view::npos) {
                break;
            }
            start = end + 1;
        }
    }

    // The program's own road: argv, wiped afterwards.
    OpenLog(LogPath().c_str());
    std::vector<std::string> storage = arguments;
    std::vector<char*> argv = {const_cast<char*>("orvex-patch")};
    for (std::string& a : storage) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    auto context = CreatePatchContext();
    SetContextDefaults(*context);
    RunOptions options;
    std::string firstToken;
    ParseArguments(*context, options, static_cast<int>(argv.size() - 1), argv.data(), firstToken);
    CloseLog();
    const std::string password = context->server->password;
    if (Checkable(password)) {
        if (HoldsToken(LoggedText(), password)) {
            abort();  // the password reached the log
        }
        if (HoldsToken(firstToken, password)) {
            abort();
        }
        for (size_t i = 1; i + 1 < argv.size(); ++i) {
            if (HoldsToken(argv[i], password)) {
                abort();  // the password stayed on the command line
            }
        }
    }

    // The one-text form, with the arguments joined as Windows would hand them over.
    auto other = CreatePatchContext();
    SetContextDefaults(*other);
    std::string text;
    for (size_t i = 0; i < arguments.size(); ++i) {
        text += (i ? " " : "") + arguments[i];
    }
    RunOptions otherOptions;
    ParseCommandLine(*other, otherOptions, text);
    return 0;
}
