// MANIFEST: the list of a package folder's files with their SHA-256, one line
// per file, sorted bytewise by path:
//
//   <64 lower-case hex digits><two spaces><path relative to the folder>\n
//
// the form sha256sum writes and checks. Every file of the folder is listed
// but MANIFEST itself and its signature MANIFEST.cms; paths use "/", never
// "." or ".." parts, never a leading "/".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/unique_fd.h"
#include "trust/problem.h"

namespace trust {

inline constexpr const char* kManifestName = "MANIFEST";
inline constexpr const char* kSignatureName = "MANIFEST.cms";

struct ManifestEntry {
    std::string sha256;  // lower-case hex
    std::string path;    // relative to the package folder
};

// The text of a MANIFEST; entries must be sorted by path.
std::string FormatManifest(const std::vector<ManifestEntry>& entries);
// The entries of a MANIFEST's text; a line that is not of the form above,
// a path that is not a plain relative path, or lines out of order or twice
// refuse the whole text.
tl::expected<std::vector<ManifestEntry>, Failure> ParseManifest(std::string_view text);

// Files of a folder that belong to no package: the running program's own
// log, say. By device and inode.
using FileIdentity = std::pair<dev_t, ino_t>;

// Every file below folder (not following symbolic links: a link is a file of
// its own), relative, sorted, without MANIFEST, MANIFEST.cms and the ignored.
tl::expected<std::vector<std::string>, Failure> ListPackageFiles(
    const std::string& folder, const std::vector<FileIdentity>& ignored = {});

// SHA-256 of the package file at relative, which must be a regular file
// inside folder, reached through links that stay inside it.
tl::expected<std::string, Failure> HashPackageFile(const std::string& folder,
                                                   const std::string& relative);

// A package file's bytes as they were checked, in a sealed memory file that
// nobody can change: read it by Path() ("/proc/self/fd/N") for as long as
// this lives.
class PinnedFile {
public:
    std::string Path() const;

private:
    explicit PinnedFile(int fd) : fd_(fd) {}
    platform::UniqueFd fd_;
    friend tl::expected<PinnedFile, Failure> PinPackageFile(const std::string&, const std::string&,
                                                            const std::string&);
};

// Copies the package file at relative (found as HashPackageFile finds it)
// into a PinnedFile, hashing the bytes copied: FileAltered when they do not
// have the SHA-256 sha256 (lower-case hex).
tl::expected<PinnedFile, Failure> PinPackageFile(const std::string& folder,
                                                 const std::string& relative,
                                                 const std::string& sha256);

// The MANIFEST of a folder as it is now.
tl::expected<std::string, Failure> MakeManifest(const std::string& folder);

// A package path as patches.ini writes it ("patches\1-A.bin",
// "./patches//1-A.bin") in the form MANIFEST lists it; empty when it climbs
// out of the folder.
std::string NormalisePackagePath(std::string_view path);

}  // namespace trust
