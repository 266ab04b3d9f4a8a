/*
 * Keeps server files under a local root and records served calls in a journal. FileStore::Map
 * turns a server path into a path under the root, or refuses it, and every other FileStore call
 * goes through it first. Seed and AppendLine write each file whole through WriteFileAtomically,
 * which replaces it in one rename. Length and Read first use Readable to tell a missing file from
 * something else standing in its place. Journal appends one JSON line per record and cuts the file
 * back to its old length when a write stops partway.
 */
#include "orvexd/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace orvexd {
namespace fs = std::filesystem;

namespace {

// Flushes the folder itself so that a rename made in it lasts after a crash; a folder that cannot
// be opened is passed over.
void SyncFolder(const fs::path& folder) {
    const platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) {
        ::fsync(fd.get());
    }
}

// Only a path where nothing is has no such file: a folder or anything else
// in the file's place is a fault the client must hear as one.
StatusCode Readable(const fs::path& local) {
    std::error_code ec;
    // The type is checked before ec, so a missing path is reported as kNoSuchFile and not as a
    // general failure.
    const fs::file_status st = fs::status(local, ec);
    if (st.type() == fs::file_type::not_found) {
        return StatusCode::kNoSuchFile;
    }
    if (ec || !fs::is_regular_file(st)) {
        return StatusCode::kFailure;
    }
    return StatusCode::kOk;
}

}  // namespace

bool WriteFileAtomically(const fs::path& path, const std::string& content, std::string* error) {
    auto fail = [&](const char* what, int err) {
        if (error) {
            *error = std::string(what) + " " + path.string() + ": " + std::strerror(err);
        }
        return false;
    };
    std::error_code ec;
    // An error here is not reported by itself: if the folder is still missing, mkostemp fails next
    // and that failure is the one reported.
    fs::create_directories(path.parent_path(), ec);
    std::string temp = path.string() + ".tmp.XXXXXX";
    // mkostemp replaces the XXXXXX in temp with a unique suffix, so temp then holds the real name
    // used by the rename and the cleanup.
    platform::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.valid()) {
        return fail("cannot create a temporary file for", errno);
    }
    // mkostemp creates the file with mode 0600; fchmod widens it to 0644 before any content is
    // written.
    bool ok = ::fchmod(fd.get(), 0644) == 0 && platform::WriteAll(fd.get(), content) &&
              ::fsync(fd.get()) == 0;
    // errno is saved at once, because the Close and rename below may change it.
    int err = errno;
    if (!fd.Close() && ok) {
        ok = false;
        err = errno;
    }
    const char* what = "cannot write";
    if (ok) {
        // The rename replaces the target in one step, so a reader sees either the old file or the
        // new one.
        ok = ::rename(temp.c_str(), path.c_str()) == 0;
        err = errno;
        what = "cannot replace";
    }
    if (!ok) {
        // On any failure the temporary file is removed and the target stays as it was.
        fs::remove(temp, ec);
        return fail(what, err);
    }
    SyncFolder(path.parent_path());
    return true;
}

FileStore::FileStore(fs::path root) : root_(std::move(root)) {}

std::optional<fs::path> FileStore::Map(const std::string& serverPath) const {
    if (serverPath.empty() || serverPath.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    // The condition includes start == size, so the last part is still handled; once end reaches
    // the size, start becomes size + 1 and the loop stops.
    while (start <= serverPath.size()) {
        size_t end = serverPath.find('/', start);
        if (end == std::string::npos) {
            end = serverPath.size();
        }
        std::string part = serverPath.substr(start, end - start);
        start = end + 1;
        // Example: "/a/../b//./c" gives the parts b and c, so the result is root/b/c.
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            // A ".." with nothing left to undo would leave the root, so "/a/../.." is refused.
            if (parts.empty()) {
                return std::nullopt;
            }
            parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    // A path made only of slashes, "." and ".." that cancel out ("/", "/a/..") names the root
    // itself and is refused.
    if (parts.empty()) {
        return std::nullopt;
    }
    fs::path local = root_;
    for (const auto& p : parts) {
        local /= p;
    }
    return local;
}

bool FileStore::Seed(const std::map<std::string, std::string>& files, std::string* error) {
    std::error_code ec;
    fs::create_directories(root_, ec);
    for (const auto& [serverPath, content] : files) {
        auto local = Map(serverPath);
        if (!local) {
            *error = "profile field files." + serverPath + ": path leaves the server's files";
            return false;
        }
        // A file that already exists is kept even if its content differs from the profile's.
        if (fs::exists(*local, ec)) {
            continue;
        }
        if (!WriteFileAtomically(*local, content)) {
            *error = "cannot write " + local->string();
            return false;
        }
    }
    return true;
}

StatusCode FileStore::Length(const std::string& serverPath, int64_t* length) const {
    auto local = Map(serverPath);
    if (!local) {
        return StatusCode::kInvalidArgument;
    }
    std::error_code ec;
    if (StatusCode status = Readable(*local); status != StatusCode::kOk) {
        return status;
    }
    auto size = fs::file_size(*local, ec);
    if (ec) {
        return StatusCode::kFailure;
    }
    *length = int64_t(size);
    return StatusCode::kOk;
}

StatusCode FileStore::Read(const std::string& serverPath, int64_t offset, size_t maxLength,
                           std::string* data) const {
    auto local = Map(serverPath);
    if (!local) {
        return StatusCode::kInvalidArgument;
    }
    if (offset < 0) {
        return StatusCode::kInvalidArgument;
    }
    if (StatusCode status = Readable(*local); status != StatusCode::kOk) {
        return status;
    }
    std::ifstream in(*local, std::ios::binary);
    if (!in) {
        return StatusCode::kFailure;
    }
    in.seekg(0, std::ios::end);
    int64_t size = in.tellg();
    data->clear();
    if (offset >= size) {
        return StatusCode::kOk;
    }
    // Example: size 100, offset 90, maxLength 64 gives n = 10.
    size_t n = size_t(std::min<int64_t>(size - offset, int64_t(maxLength)));
    data->resize(n);
    in.seekg(offset);
    in.read(data->data(), std::streamsize(n));
    if (in.bad()) {
        data->clear();
        return StatusCode::kFailure;
    }
    // gcount trims the buffer when the file got shorter after it was measured.
    data->resize(size_t(in.gcount()));
    return StatusCode::kOk;
}

StatusCode FileStore::AppendLine(const std::string& serverPath, const std::string& line,
                                 std::string* error) {
    auto local = Map(serverPath);
    if (!local) {
        if (error) {
            *error = "path leaves the server's files";
        }
        return StatusCode::kInvalidArgument;
    }
    // Reading, extending and rewriting the file happen under one lock, so two appends cannot both
    // start from the same old content.
    std::lock_guard lock(writeMutex_);
    std::string content;
    std::error_code ec;
    // If nothing regular is at the path, content starts empty and the file becomes just this line.
    if (fs::is_regular_file(*local, ec)) {
        std::ifstream in(*local, std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Example: old content "a" becomes "a\r\nLINE\r\n"; content already ending in "\n" or "\r"
    // only gets "LINE\r\n".
    if (!content.empty() && content.back() != '\n' && content.back() != '\r') {
        content += "\r\n";
    }
    content += line + "\r\n";
    return WriteFileAtomically(*local, content, error) ? StatusCode::kOk : StatusCode::kFailure;
}

bool Journal::Open(const fs::path& path) {
    std::lock_guard lock(mutex_);
    // O_APPEND makes every write go to the end, even if other writers share the file.
    fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    return fd_.valid();
}

void Journal::Write(const nlohmann::json& entry) {
    // The replace handler swaps bytes that are not valid UTF-8 instead of throwing, so every entry
    // can be dumped.
    std::string line = entry.dump(/*indent=*/-1, /*indent_char=*/' ', /*ensure_ascii=*/false,
                                  nlohmann::json::error_handler_t::replace);
    line += '\n';
    std::lock_guard lock(mutex_);
    if (!fd_.valid()) {
        return;
    }
    // The length before the write is where the file is cut back to if the write stops partway.
    const off_t before = ::lseek(fd_.get(), 0, SEEK_END);
    if (before >= 0 && platform::WriteAll(fd_.get(), line)) {
        // The count of records left out is reported once, when writing works again.
        if (lost_ > 0) {
            std::fprintf(stderr, "orvexd: journal: writing again; %llu records were left out\n",
                         static_cast<unsigned long long>(lost_));
            lost_ = 0;
        }
        return;
    }
    const int err = errno;
    // Whatever part of the record went out is taken back.
    if (before >= 0 && ::ftruncate(fd_.get(), before) != 0) {
        std::fprintf(stderr, "orvexd: journal: cannot take back a cut record: %s\n",
                     std::strerror(errno));
    }
    // Only the first loss in a series is reported, so a full disk does not flood stderr.
    if (lost_++ == 0) {
        std::fprintf(stderr, "orvexd: journal: cannot write a record, left out: %s\n",
                     std::strerror(err));
    }
}

}  // namespace orvexd
