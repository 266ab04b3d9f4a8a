// A harness's own folder under the temporary directory, made on first use and
// removed with everything in it when the process exits normally (libFuzzer's
// end of a run, the replay's return), so that `./run test` and `./run fuzz`
// leave nothing behind.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz {

class ScratchFolder {
public:
    // prefix: the folder's name before its random part ("orvex-fuzz-package").
    explicit ScratchFolder(const char* prefix) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("cannot create the harness's temporary folder");
            __builtin_trap();
        }
        path_ = pattern + "/";
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // Ends with "/".
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace fuzz
