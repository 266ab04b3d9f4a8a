#include "transfer/read_only_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace transfer {

ReadOnlyFile::~ReadOnlyFile() {
    Close();
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      size_(std::exchange(other.size_, 0)),
      position_(std::exchange(other.position_, 0)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::move(other.fd_);
        size_ = std::exchange(other.size_, 0);
        position_ = std::exchange(other.position_, 0);
    }
    return *this;
}

void ReadOnlyFile::Close() {
    fd_.reset();
    size_ = 0;
    position_ = 0;
}

bool ReadOnlyFile::Open(const char* path) {
    Close();
    // Non-blocking, so that a fifo in the package cannot hold the open.
    platform::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        return false;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        static_cast<uint64_t>(info.st_size) > UINT32_MAX) {
        return false;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return false;
    }
    fd_ = std::move(fd);
    size_ = static_cast<uint32_t>(info.st_size);
    position_ = 0;
    return true;
}

int64_t ReadOnlyFile::Read(uint8_t* buffer, size_t length) {
    // Never past the size taken at the open: a file that grew is sent as it was.
    const uint64_t left = size_ - position_;
    if (length > left) {
        length = static_cast<size_t>(left);
    }
    size_t done = 0;
    while (done < length) {
        const ssize_t got = ::read(fd_.get(), buffer + done, length - done);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    if (done < length) {
        return -1;  // the file ended before its size: it shrank while open
    }
    position_ += done;
    return static_cast<int64_t>(done);
}

}  // namespace transfer
