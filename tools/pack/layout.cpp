/*
 * Works out, from the running program's own path, the folder that package files are copied from
 * and where the orvexd executable is. Candidate places are checked in a fixed order.
 */
#include "tools/pack/layout.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/program_path.h"
#include "tools/pack/files.h"

namespace orvex_pack {

namespace {

bool IsExecutableFile(const std::string& path) {
    // Inspect follows links, so a link to an executable regular file counts; access asks the
    // system for execute permission.
    return Inspect(path).kind == FileKind::kRegular && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string DefaultProgramFolder() {
    const std::string self = platform::ProgramPath();
    if (self.empty()) {
        return std::string();
    }
    // Two levels up from the program: /usr/bin/orvex-pack gives /usr, then /usr/lib/orvex-patch.
    return JoinPath(ParentOf(ParentOf(self)), "lib/orvex-patch");
}

std::string FindOrvexd() {
    const std::string self = platform::ProgramPath();
    if (!self.empty()) {
        std::string beside = JoinPath(ParentOf(self), "orvexd");
        if (IsExecutableFile(beside)) {
            return beside;
        }
        std::string sbin = JoinPath(ParentOf(ParentOf(self)), "sbin/orvexd");
        if (IsExecutableFile(sbin)) {
            return sbin;
        }
    }
    const char* path = std::getenv("PATH");
    // An unset PATH falls back to this list, but a PATH that is set and empty searches nothing.
    std::string rest = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin";
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const std::string folder = rest.substr(0, colon);
        rest = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
        // Empty entries, as in "a::b", are skipped.
        if (!folder.empty() && IsExecutableFile(JoinPath(folder, "orvexd"))) {
            return JoinPath(folder, "orvexd");
        }
    }
    return std::string();
}

}  // namespace orvex_pack
