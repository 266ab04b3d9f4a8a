// File helpers of orvex-pack: whole-file reads, copies that hash what they
// copy, temporary folders that clean up after themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sha256.h"

namespace orvex_pack {

// Patch files are 32-bit sized: the program refuses 4 GiB or more.
inline constexpr uint64_t kMaxPatchFileSize = 0xFFFFFFFFull;

// Hashes as the program and the server make them.
using platform::Sha256;
using platform::Sha256Hex;

enum class FileKind { kMissing, kRegular, kDirectory, kOther };
struct FileFacts {
    FileKind kind = FileKind::kMissing;
    uint64_t size = 0;
    bool executable = false;  // by its owner
};
// Follows symbolic links.
FileFacts Inspect(const std::string& path);

// False when the file cannot be read.
bool ReadWholeFile(const std::string& path, std::string* bytes);
// Why a file the program reads cannot be opened for reading, as the system
// says it ("No such file or directory", "Permission denied"), or "not a
// regular file", or "4 GiB or more" beyond maxSize; empty when it opens.
std::string WhyUnreadable(const std::string& path, uint64_t maxSize = UINT64_MAX);
// Writes bytes with the given mode (umask aside); false with *error on failure.
bool WriteNewFile(const std::string& path, const std::string& bytes, unsigned mode,
                  std::string* error);
// Copies source to target (mode as given), running the bytes through
// transform (may be empty) after hashing them into *plainSha256.
using Transform = bool (*)(void* state, uint8_t* data, size_t length);
bool CopyFileHashed(const std::string& source, const std::string& target, unsigned mode,
                    Transform transform, void* state, std::string* plainSha256, std::string* error);

// mkdir -p with mode 0755.
bool MakeDirectories(const std::string& path, std::string* error);
// rm -rf; false when something stayed.
bool RemoveTree(const std::string& path);

// "a/b/c" -> "a/b"; "c" -> "."
std::string ParentOf(const std::string& path);
// "a/b/c/" -> "c"
std::string BaseName(const std::string& path);
// Joins with exactly one "/".
std::string JoinPath(const std::string& folder, const std::string& name);

// A fresh folder (mkdtemp); removed with everything in it when the object goes,
// unless Keep() was called.
class TempFolder {
public:
    // pattern ends with "XXXXXX"; empty path() on failure.
    explicit TempFolder(const std::string& pattern);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }
    void Keep() { keep_ = true; }

private:
    std::string path_;
    bool keep_ = false;
};

// $TMPDIR or /tmp.
std::string TempBase();

// Every regular file under folder, as paths relative to it, sorted bytewise;
// sub-folders (also empty ones) in *folders the same way. False when
// something else than files and folders is found (named in *error).
bool ListTree(const std::string& folder, std::vector<std::string>* files,
              std::vector<std::string>* folders, std::string* error);

}  // namespace orvex_pack
