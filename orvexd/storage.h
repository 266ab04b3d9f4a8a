// The server's persistent state under its state directory: the server files
// (DIR/files/...), the received job data (DIR/jobs/) and the journal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/unique_fd.h"
#include "protocol/status.h"

namespace orvexd {

using ::orvex::protocol::StatusCode;

// Writes a whole file so that a reader (or a crash) sees either the old or
// the new content: temporary file, fsync, rename, fsync of the folder. On
// failure *error (when given) says what went wrong.
bool WriteFileAtomically(const std::filesystem::path& path, const std::string& content,
                         std::string* error = nullptr);

// Server paths ("/not-scsi0/persist/patchInfo") mapped under DIR/files.
class FileStore {
public:
    explicit FileStore(std::filesystem::path root);

    // The local path of a server path, or nothing when the path would leave the
    // root (".." beyond it, NUL bytes, empty).
    std::optional<std::filesystem::path> Map(const std::string& serverPath) const;

    // Writes the profile's files that are not there yet; keeps existing ones.
    bool Seed(const std::map<std::string, std::string>& files, std::string* error);

    // kOk, kInvalidArgument (path refused), kNoSuchFile (nothing there),
    // kFailure (something else in the file's place, or it cannot be read).
    StatusCode Length(const std::string& serverPath, int64_t* length) const;
    StatusCode Read(const std::string& serverPath, int64_t offset, size_t maxLength,
                    std::string* data) const;
    // Appends one line (adding a line break first if the file lacks one). On
    // kFailure *error (when given) says why.
    StatusCode AppendLine(const std::string& serverPath, const std::string& line,
                          std::string* error = nullptr);

    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
    std::mutex writeMutex_;
};

// journal.jsonl: one JSON object per served call. Each line goes out whole or
// not at all: a write cut short (a full disk) is taken back, so a reader never
// sees half a record or two glued together. Failures are said on stderr.
class Journal {
public:
    Journal() = default;
    ~Journal() = default;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    bool Open(const std::filesystem::path& path);
    void Write(const nlohmann::json& entry);

private:
    std::mutex mutex_;
    platform::UniqueFd fd_;  // under mutex_
    uint64_t lost_ = 0;      // records left out since the last one written
};

}  // namespace orvexd
