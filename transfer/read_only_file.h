// A patch file opened for reading; closed when the object goes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/unique_fd.h"

namespace transfer {

class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    ~ReadOnlyFile();
    ReadOnlyFile(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // False when the path is missing, not a regular file, not readable, or
    // 4 GiB or more (sizes are 32-bit; a longer file would be cut short).
    bool Open(const char* path);
    bool isOpen() const { return fd_.valid(); }
    uint32_t size() const { return size_; }

    // Reads up to length bytes from the current position, never past the size
    // the file had at the open (0 there). -1 on a read error, and when the file
    // ends before that size (it shrank since the open).
    int64_t Read(uint8_t* buffer, size_t length);

private:
    void Close();
    platform::UniqueFd fd_;
    uint32_t size_ = 0;
    uint64_t position_ = 0;
};

}  // namespace transfer
