// A file descriptor with one owner: closed when its owner goes, unless it was
// closed before (Close, which says whether the close worked).
#pragma once

#include <unistd.h>

#include <utility>

namespace platform {

class UniqueFd {
public:
    UniqueFd() = default;
    // fd: an open descriptor, or -1 (a failed open) for none.
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { static_cast<void>(Close()); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            static_cast<void>(Close());
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes the one held (its result unread) and takes fd.
    void reset(int fd = -1) {
        static_cast<void>(Close());
        fd_ = fd;
    }
    // Closes now; false when the close failed, which after a write can mean
    // lost data. None held is a success.
    [[nodiscard]] bool Close() {
        const int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_ = -1;
};

}  // namespace platform
