/*
 * Filesystem helpers for orvex-pack: checking, reading, writing and copying files, making and
 * removing folder trees, splitting and joining paths, and a temporary folder removed with its
 * object. Most failures come back as false plus an error text built from errno by ErrnoText. New
 * files are opened 0600 and get their final mode through fchmod only after all their bytes are
 * written. ListTree walks a tree depth-first with the names of each folder sorted, so the same
 * tree gives the same lists.
 */
#include "tools/pack/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/unique_fd.h"
#include "platform/write_all.h"
#include "tools/pack/text.h"

namespace orvex_pack {

namespace {

// CopyFileHashed reads, hashes and transforms in blocks of this size (1 MiB), so a transform is
// called once per block and must carry its own state from call to call.
constexpr size_t kCopyBlock = 1 << 20;

std::string ErrnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Recursive worker for ListTree: relative is empty for the root itself, and every path it adds is
// relative to root and joined with "/". A folder is added before its contents. It stops at the
// first error, leaving the lists as far as they got.
bool ListInto(const std::string& root, const std::string& relative, std::vector<std::string>* files,
              std::vector<std::string>* folders, std::string* error) {
    const std::string folder = relative.empty() ? root : JoinPath(root, relative);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) {
        *error = ErrnoText(folder);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    // readdir gives no fixed order; sorting makes the lists the same from run to run.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string child = relative.empty() ? name : Cat(relative, "/", name);
        struct stat info;
        // lstat does not follow links, so a symbolic link, fifo or device fails the whole listing.
        if (::lstat(JoinPath(root, child).c_str(), &info) != 0) {
            *error = ErrnoText(JoinPath(root, child));
            return false;
        }
        if (S_ISDIR(info.st_mode)) {
            folders->push_back(child);
            if (!ListInto(root, child, files, folders, error)) {
                return false;
            }
        } else if (S_ISREG(info.st_mode)) {
            files->push_back(child);
        } else {
            *error = JoinPath(root, child) + ": neither a file nor a folder";
            return false;
        }
    }
    return true;
}

}  // namespace

// stat follows links, so a link reports its target. A path stat cannot reach comes back as a
// default FileFacts.
FileFacts Inspect(const std::string& path) {
    FileFacts facts;
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        return facts;
    }
    if (S_ISREG(info.st_mode)) {
        facts.kind = FileKind::kRegular;
    } else if (S_ISDIR(info.st_mode)) {
        facts.kind = FileKind::kDirectory;
    } else {
        facts.kind = FileKind::kOther;
    }
    facts.size = static_cast<uint64_t>(info.st_size);
    facts.executable = (info.st_mode & S_IXUSR) != 0;
    return facts;
}

// Empty when path opens as a regular file no larger than maxSize, else the reason. The descriptor
// is closed on return, so this only checks.
std::string WhyUnreadable(const std::string& path, uint64_t maxSize) {
    // Non-blocking, so that a fifo cannot hold the open.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        return std::strerror(errno);
    }
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) {
        return std::strerror(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return "not a regular file";
    }
    if (static_cast<uint64_t>(info.st_size) > maxSize) {
        return "4 GiB or more";
    }
    return std::string();
}

// Reads to end of file, retrying reads cut short by a signal. On failure it gives no reason, and
// bytes may hold part of the file.
bool ReadWholeFile(const std::string& path, std::string* bytes) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return false;
    }
    bytes->clear();
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            return true;
        }
        bytes->append(buffer, static_cast<size_t>(got));
    }
}

// O_TRUNC replaces an existing file. Close's result is checked because close can report a failed
// write.
bool WriteNewFile(const std::string& path, const std::string& bytes, unsigned mode,
                  std::string* error) {
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        *error = ErrnoText(path);
        return false;
    }
    if (!platform::WriteAll(fd.get(), bytes) || ::fchmod(fd.get(), mode) != 0 || !fd.Close()) {
        *error = ErrnoText(path);
        return false;
    }
    return true;
}

// The hash covers the source bytes as read, taken before the transform changes the buffer in
// place. A null transform makes a plain copy, and a null plainSha256 skips the digest. On failure
// the target is left as far as it was written.
bool CopyFileHashed(const std::string& source, const std::string& target, unsigned mode,
                    Transform transform, void* state, std::string* plainSha256,
                    std::string* error) {
    platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        *error = ErrnoText(source);
        return false;
    }
    platform::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        *error = ErrnoText(target);
        return false;
    }
    Sha256 hash;
    std::vector<uint8_t> buffer(kCopyBlock);
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            *error = ErrnoText(source);
            return false;
        }
        if (got == 0) {
            break;
        }
        const size_t length = static_cast<size_t>(got);
        hash.Update(buffer.data(), length);
        if (transform && !transform(state, buffer.data(), length)) {
            *error = target + ": the cipher failed";
            return false;
        }
        if (!platform::WriteAll(out.get(), buffer.data(), length)) {
            *error = ErrnoText(target);
            return false;
        }
    }
    if (::fchmod(out.get(), mode) != 0 || !out.Close()) {
        *error = ErrnoText(target);
        return false;
    }
    if (plainSha256) {
        *plainSha256 = hash.HexDigest();
        // An empty hex digest is how Sha256 signals that SHA-256 could not be computed.
        if (plainSha256->empty()) {
            *error = source + ": SHA-256 is not available";
            return false;
        }
    }
    return true;
}

// Works like mkdir -p, creating parents first. The recursion stops at "", "." or "/", which
// ParentOf yields for relative and absolute paths.
bool MakeDirectories(const std::string& path, std::string* error) {
    if (path.empty() || path == "." || path == "/") {
        return true;
    }
    if (Inspect(path).kind == FileKind::kDirectory) {
        return true;
    }
    if (!MakeDirectories(ParentOf(path), error)) {
        return false;
    }
    // EEXIST is accepted for a folder made by someone else between the Inspect check and this
    // call.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = ErrnoText(path);
        return false;
    }
    // The mode must not depend on the author's umask.
    if (::chmod(path.c_str(), 0755) != 0) {
        *error = ErrnoText(path);
        return false;
    }
    return true;
}

// Removes depth-first. Links are removed, not followed, and a missing path counts as removed.
// After a failure it keeps removing what it can but still returns false.
bool RemoveTree(const std::string& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) {
        return errno == ENOENT;
    }
    if (!S_ISDIR(info.st_mode)) {
        return ::unlink(path.c_str()) == 0;
    }
    bool ok = true;
    {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
        if (!dir) {
            return false;
        }
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        for (const std::string& name : names) {
            // The recursive call comes first, so an earlier failure does not stop later entries
            // from being removed.
            ok = RemoveTree(JoinPath(path, name)) && ok;
        }
    }
    return ::rmdir(path.c_str()) == 0 && ok;
}

// Trailing slashes are dropped first: "a/b/" gives "a", "a" gives ".", "/a" gives "/", and "/"
// stays "/".
std::string ParentOf(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    const size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : trimmed.substr(0, slash);
}

// "a/b/" gives "b" and "a" gives "a", but "/" gives an empty name.
std::string BaseName(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    const size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) {
        return name;
    }
    if (folder.back() == '/') {
        return folder + name;
    }
    return folder + "/" + name;
}

// mkdtemp rewrites the trailing XXXXXX of the pattern in place. On failure path_ stays empty and
// the destructor removes nothing.
TempFolder::TempFolder(const std::string& pattern) {
    std::string buffer = pattern;
    if (::mkdtemp(buffer.data()) != nullptr) {
        path_ = buffer;
    }
}

TempFolder::~TempFolder() {
    if (!path_.empty() && !keep_) {
        RemoveTree(path_);
    }
}

// TMPDIR when it is set and not empty, else /tmp.
std::string TempBase() {
    const char* base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

// Both lists are cleared first; the entries are relative to folder.
bool ListTree(const std::string& folder, std::vector<std::string>* files,
              std::vector<std::string>* folders, std::string* error) {
    files->clear();
    folders->clear();
    return ListInto(folder, "", files, folders, error);
}

}  // namespace orvex_pack
