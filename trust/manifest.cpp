/*
 * Builds and checks a package folder's MANIFEST: lines of "<64 lower-case hex SHA-256>  <path>" in
 * strictly increasing path order. ParseManifest validates the text line by line with PathProblem.
 * ListPackageFiles walks the folder with Walker without following links, skipping the top-level
 * MANIFEST and signature and any ignored file identities. HashBelow resolves one listed path,
 * refuses it unless it is a regular file strictly below the folder's real path, and hashes it.
 * MakeManifest chains listing, hashing and FormatManifest; PinPackageFile hashes a file into a
 * sealed in-memory copy, so later reads see exactly the checked bytes.
 */
#include "trust/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/sha256.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace trust {

namespace {

// A SHA-256 digest is 32 bytes, written as 64 hex digits.
constexpr size_t kDigestDigits = 64;
// A hostile folder must not keep the check busy without end.
constexpr size_t kMaxFiles = 100000;
// Counts folder levels below the package folder, which is depth 0.
constexpr int kMaxDepth = 32;
// Hashing reads 1 MiB per step.
constexpr size_t kHashChunk = 1 << 20;

Failure Fail(Problem problem, std::string file, std::string detail) {
    return Failure{problem, std::move(file), std::move(detail)};
}

std::string ErrnoText(int error) {
    return std::strerror(error);
}

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

// Accepts only 0-9 and a-f, so an upper-case digest is refused; an empty view passes.
bool IsLowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Why path cannot be a MANIFEST path; empty when it can. outside: the
// reason is that it leaves the folder.
std::string PathProblem(std::string_view path, bool& outside) {
    outside = false;
    if (path.empty()) {
        return "no path";
    }
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return "a control character in the path";
        }
        if (c == '\\') {
            return "a backslash in the path";
        }
    }
    if (path.front() == '/') {
        outside = true;
        return "an absolute path";
    }
    // Because start may equal size, a trailing '/' yields a final empty part, so "a/" is refused
    // like "a//b". For example, "x/./y" fails at ".", while "../y" and "x/../y" are marked
    // outside.
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view part = path.substr(start, end - start);
        if (part == "..") {
            outside = true;
            return "a \"..\" in the path";
        }
        if (part.empty() || part == ".") {
            return "an empty or \".\" part in the path";
        }
        start = end + 1;
    }
    // Only the top-level names are refused; "sub/MANIFEST" is a valid path.
    if (path == kManifestName || path == kSignatureName) {
        return "MANIFEST lists itself or its signature";
    }
    return std::string();
}

// With a null buffer, realpath allocates its result, which the unique_ptr frees. errno is read at
// once, and the result is empty on failure.
std::string RealPath(const std::string& path, int& error) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    error = resolved ? 0 : errno;
    return resolved ? std::string(resolved.get()) : std::string();
}

// True only for paths strictly below root: root itself is not inside, and "/pkg2/x" is not inside
// "/pkg" because the prefix is "/pkg/". With root "/", every other absolute path is inside.
bool Inside(const std::string& root, const std::string& path) {
    const std::string prefix = root == "/" ? root : root + "/";
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

// Collects the relative paths of every entry that is not a folder, depth first and in readdir
// order; ListPackageFiles sorts them afterwards. files is shared across the recursion, so
// kMaxFiles bounds the whole walk.
class Walker {
public:
    Walker(const std::vector<FileIdentity>& ignored, std::vector<std::string>& files)
        : ignored_(ignored), files_(files) {}

    // dirFd is owned by the call; relative: its path in the package ("" at the top).
    tl::expected<void, Failure> Walk(int dirFd, const std::string& relative, int depth) {
        // On success the DIR owns dirFd and closedir closes it; on failure the fd is closed here.
        std::unique_ptr<DIR, DirectoryCloser> directory(::fdopendir(dirFd));
        if (!directory) {
            const int error = errno;
            ::close(dirFd);
            return tl::unexpected(Fail(Problem::FileUnreadable, relative, ErrnoText(error)));
        }
        for (;;) {
            // errno is cleared so that a null readdir can be told apart as either the end of the
            // folder or a read error.
            errno = 0;
            const dirent* entry = ::readdir(directory.get());
            if (entry == nullptr) {
                if (errno != 0) {
                    return tl::unexpected(
                        Fail(Problem::FileUnreadable, relative, ErrnoText(errno)));
                }
                break;
            }
            const std::string name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            std::string path = relative;
            if (!path.empty()) {
                path += '/';
            }
            path += name;
            // Only the top level's MANIFEST and signature are skipped.
            if (relative.empty() && (name == kManifestName || name == kSignatureName)) {
                continue;
            }
            struct stat info {};
            // With AT_SYMLINK_NOFOLLOW a link is judged as itself. A link to a folder is therefore
            // listed as a file and never walked, and HashBelow resolves it later.
            if (::fstatat(::dirfd(directory.get()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) !=
                0) {
                return tl::unexpected(Fail(Problem::FileUnreadable, path, ErrnoText(errno)));
            }
            if (S_ISDIR(info.st_mode)) {
                // A folder met at depth 32 fails instead of being opened.
                if (depth >= kMaxDepth) {
                    return tl::unexpected(
                        Fail(Problem::FileUnreadable, path, "folders nested too deep"));
                }
                // With O_NOFOLLOW and O_DIRECTORY, the open fails if the entry has become a link
                // or a non-folder since fstatat.
                const int child = ::openat(::dirfd(directory.get()), name.c_str(),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child < 0) {
                    return tl::unexpected(Fail(Problem::FileUnreadable, path, ErrnoText(errno)));
                }
                if (auto walked = Walk(child, path, depth + 1); !walked) {
                    return walked;
                }
                continue;
            }
            // Ignored files are matched by the entry's own device and inode, not by name. Folders
            // never reach this check.
            if (std::find(ignored_.begin(), ignored_.end(),
                          FileIdentity{info.st_dev, info.st_ino}) != ignored_.end()) {
                continue;
            }
            // Checked before adding, so at most kMaxFiles paths are kept. Fifos, sockets and
            // devices are listed too, and hashing refuses them.
            if (files_.size() >= kMaxFiles) {
                return tl::unexpected(Fail(Problem::FileUnreadable, relative,
                                           "more than " + std::to_string(kMaxFiles) + " files"));
            }
            files_.push_back(path);
        }
        return {};
    }

private:
    const std::vector<FileIdentity>& ignored_;
    std::vector<std::string>& files_;
};

// copyTo >= 0: every byte hashed is also written there.
tl::expected<std::string, Failure> HashBelow(const std::string& root, const std::string& folder,
                                             const std::string& relative, int copyTo = -1) {
    const std::string path = folder + "/" + relative;
    int error = 0;
    // Resolving follows links. lstat on the unresolved path tells a dangling link apart from a
    // missing file.
    const std::string resolved = RealPath(path, error);
    if (resolved.empty()) {
        struct stat info {};
        if (error == ENOENT && ::lstat(path.c_str(), &info) == 0) {
            return tl::unexpected(
                Fail(Problem::NotARegularFile, relative, "a link that leads nowhere"));
        }
        if (error == ENOENT || error == ENOTDIR) {
            return tl::unexpected(Fail(Problem::FileMissing, relative, "MANIFEST lists it"));
        }
        return tl::unexpected(Fail(Problem::FileUnreadable, relative, ErrnoText(error)));
    }
    // Root has already resolved root, so both sides are real paths.
    if (!Inside(root, resolved)) {
        return tl::unexpected(Fail(Problem::PathOutside, relative,
                                   "it leads to " + resolved + ", outside the package folder"));
    }
    // Non-blocking, so that a fifo cannot hold the check.
    const platform::UniqueFd file(
        ::open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0) {
        return tl::unexpected(Fail(Problem::FileUnreadable, relative, ErrnoText(errno)));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return tl::unexpected(Fail(Problem::FileUnreadable, relative, ErrnoText(errno)));
    }
    // Checked on the opened descriptor, not on the path.
    if (!S_ISREG(info.st_mode)) {
        return tl::unexpected(
            Fail(Problem::NotARegularFile, relative,
                 S_ISDIR(info.st_mode) ? "a folder" : "a fifo, socket or device"));
    }
    // What was opened, not what the path named a moment before.
    const std::string opened = RealPath("/proc/self/fd/" + std::to_string(file.get()), error);
    // If /proc cannot be read, opened is empty and only the earlier check on resolved stands.
    if (!opened.empty() && !Inside(root, opened)) {
        return tl::unexpected(Fail(Problem::PathOutside, relative,
                                   "it leads to " + opened + ", outside the package folder"));
    }
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    platform::Sha256 hash;
    if (!hash.ok()) {
        return tl::unexpected(Fail(Problem::FileUnreadable, relative, "SHA-256 is not available"));
    }
    std::vector<unsigned char> buffer(kHashChunk);
    // Reads until end of file, retrying on EINTR. Each chunk is hashed and, when copyTo is set,
    // written out whole before the next read.
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return tl::unexpected(Fail(Problem::FileUnreadable, relative, ErrnoText(errno)));
        }
        if (got == 0) {
            break;
        }
        if (!hash.Update(buffer.data(), static_cast<size_t>(got))) {
            return tl::unexpected(Fail(Problem::FileUnreadable, relative, "SHA-256 failed"));
        }
        if (copyTo >= 0 && !platform::WriteAll(copyTo, buffer.data(), static_cast<size_t>(got))) {
            return tl::unexpected(
                Fail(Problem::FileUnreadable, relative, "cannot keep a copy: " + ErrnoText(errno)));
        }
    }
    std::string digest = hash.HexDigest();
    if (digest.empty()) {
        return tl::unexpected(Fail(Problem::FileUnreadable, relative, "SHA-256 failed"));
    }
    return digest;
}

// The folder's real path: the root that every resolved file must lie strictly below.
tl::expected<std::string, Failure> Root(const std::string& folder) {
    int error = 0;
    std::string root = RealPath(folder, error);
    if (root.empty()) {
        return tl::unexpected(Fail(Problem::FileUnreadable, "",
                                   "the package folder " + folder + ": " + ErrnoText(error)));
    }
    return root;
}

}  // namespace

// Writes each entry as "<digest>  <path>" followed by a newline, the form ParseManifest accepts.
// Entries must already be valid and sorted for the text to parse back; no entries give empty text.
std::string FormatManifest(const std::vector<ManifestEntry>& entries) {
    std::string text;
    for (const ManifestEntry& entry : entries) {
        text += entry.sha256;
        text += "  ";
        text += entry.path;
        text += '\n';
    }
    return text;
}

tl::expected<std::vector<ManifestEntry>, Failure> ParseManifest(std::string_view text) {
    std::vector<ManifestEntry> entries;
    size_t start = 0;
    int line = 0;
    // Empty text gives an empty list, not an error.
    while (start < text.size()) {
        ++line;
        const std::string where = "line " + std::to_string(line);
        // Every line, the last included, needs a '\n'. A '\r' before it counts as a control
        // character in the path.
        const size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            return tl::unexpected(
                Fail(Problem::ManifestMalformed, kManifestName, where + " has no line end"));
        }
        const std::string_view content = text.substr(start, end - start);
        start = end + 1;
        // A line needs at least 67 bytes: 64 lower-case hex digits, two spaces and one path byte.
        // The path is everything after the two spaces, spaces included.
        if (content.size() < kDigestDigits + 3 || !IsLowerHex(content.substr(0, kDigestDigits)) ||
            content.substr(kDigestDigits, 2) != "  ") {
            return tl::unexpected(Fail(Problem::ManifestMalformed, kManifestName,
                                       where + " is not \"<sha256>  <path>\""));
        }
        std::string path(content.substr(kDigestDigits + 2));
        bool outside = false;
        if (const std::string why = PathProblem(path, outside); !why.empty()) {
            std::string detail = outside ? "MANIFEST " + where + " names it" : where;
            detail.append(": ").append(why);
            // A path that leaves the folder is reported as PathOutside under that path; any other
            // path problem is reported as ManifestMalformed under MANIFEST.
            return tl::unexpected(Fail(outside ? Problem::PathOutside : Problem::ManifestMalformed,
                                       outside ? path : kManifestName, std::move(detail)));
        }
        // Paths must strictly increase by std::string comparison, so duplicates are refused too.
        // This is the order std::sort gives in ListPackageFiles.
        if (!entries.empty() && path <= entries.back().path) {
            std::string detail = where;
            detail.append(": ").append(path).append(" is out of order or listed twice");
            return tl::unexpected(
                Fail(Problem::ManifestMalformed, kManifestName, std::move(detail)));
        }
        // Checked before adding, so at most kMaxFiles entries are accepted.
        if (entries.size() >= kMaxFiles) {
            return tl::unexpected(Fail(Problem::ManifestMalformed, kManifestName,
                                       "more than " + std::to_string(kMaxFiles) + " lines"));
        }
        entries.push_back(
            ManifestEntry{std::string(content.substr(0, kDigestDigits)), std::move(path)});
    }
    return entries;
}

tl::expected<std::vector<std::string>, Failure> ListPackageFiles(
    const std::string& folder, const std::vector<FileIdentity>& ignored) {
    // The folder itself may be a link; only the entries inside are not followed. Walk takes
    // ownership of top.
    const int top = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) {
        return tl::unexpected(Fail(Problem::FileUnreadable, "",
                                   "the package folder " + folder + ": " + ErrnoText(errno)));
    }
    std::vector<std::string> files;
    Walker walker(ignored, files);
    if (auto walked = walker.Walk(top, "", 0); !walked) {
        return tl::unexpected(walked.error());
    }
    // Sorted so that a manifest made from this list meets ParseManifest's order rule.
    std::sort(files.begin(), files.end());
    return files;
}

tl::expected<std::string, Failure> HashPackageFile(const std::string& folder,
                                                   const std::string& relative) {
    // Each call resolves the root again.
    const auto root = Root(folder);
    if (!root) {
        return tl::unexpected(root.error());
    }
    return HashBelow(*root, folder, relative);
}

// A name that opens the sealed copy through this process's descriptor table; it stays usable only
// while this PinnedFile holds its fd.
std::string PinnedFile::Path() const {
    return "/proc/self/fd/" + std::to_string(fd_.get());
}

tl::expected<PinnedFile, Failure> PinPackageFile(const std::string& folder,
                                                 const std::string& relative,
                                                 const std::string& sha256) {
    const auto root = Root(folder);
    if (!root) {
        return tl::unexpected(root.error());
    }
    // An in-memory file that allows seals; relative only names it.
    PinnedFile pinned(::memfd_create(relative.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!pinned.fd_.valid()) {
        return tl::unexpected(
            Fail(Problem::FileUnreadable, relative, "cannot keep a copy: " + ErrnoText(errno)));
    }
    // The bytes are copied into the memfd as they are hashed, so the digest compared below
    // describes exactly the copy.
    auto hash = HashBelow(*root, folder, relative, pinned.fd_.get());
    if (!hash) {
        return tl::unexpected(hash.error());
    }
    // The digests are compared as text, so case and length must match exactly.
    if (*hash != sha256) {
        return tl::unexpected(Fail(Problem::FileAltered, relative,
                                   "MANIFEST has " + sha256 + ", the file has " + *hash));
    }
    // Sealed: not even this process can change what was checked.
    if (::fcntl(pinned.fd_.get(), F_ADD_SEALS,
                F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        return tl::unexpected(
            Fail(Problem::FileUnreadable, relative, "cannot seal its copy: " + ErrnoText(errno)));
    }
    return pinned;
}

tl::expected<std::string, Failure> MakeManifest(const std::string& folder) {
    const auto root = Root(folder);
    if (!root) {
        return tl::unexpected(root.error());
    }
    const auto files = ListPackageFiles(folder);
    if (!files) {
        return tl::unexpected(files.error());
    }
    std::vector<ManifestEntry> entries;
    entries.reserve(files->size());
    for (const std::string& file : *files) {
        bool outside = false;
        // Names on disk can hold what a manifest line cannot, such as a control character or a
        // backslash, so each name is checked before hashing. The first problem stops the whole
        // manifest.
        if (const std::string why = PathProblem(file, outside); !why.empty()) {
            return tl::unexpected(
                Fail(Problem::ManifestMalformed, file, "its name cannot be listed: " + why));
        }
        auto hash = HashBelow(*root, folder, file);
        if (!hash) {
            return tl::unexpected(hash.error());
        }
        // Entries keep the sorted order of ListPackageFiles.
        entries.push_back(ManifestEntry{std::move(*hash), file});
    }
    return FormatManifest(entries);
}

// Treats '/' and '\\' alike, drops empty and "." parts, and lets ".." remove the part before it.
// Example: "a\\b/../c/./d" gives "a/c/d". A ".." with nothing to remove gives an empty string, as
// does a path with no parts left, such as "" or "a/..".
std::string NormalisePackagePath(std::string_view path) {
    std::vector<std::string> parts;
    std::string part;
    auto take = [&]() -> bool {
        if (part == "..") {
            if (parts.empty()) {
                return false;
            }
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        part.clear();
        return true;
    };
    for (const char c : path) {
        if (c == '/' || c == '\\') {
            if (!take()) {
                return std::string();
            }
        } else {
            part += c;
        }
    }
    // Takes the last part, which has no separator after it.
    if (!take()) {
        return std::string();
    }
    std::string out;
    for (const std::string& p : parts) {
        out += (out.empty() ? "" : "/") + p;
    }
    return out;
}

}  // namespace trust
