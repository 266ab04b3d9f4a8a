/*
 * Repeats write(2) until the whole buffer is gone, moving past partial writes and retrying only
 * when a signal interrupted the call.
 */
#include "platform/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

bool WriteAll(int fd, const void* data, size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t wrote = ::write(fd, next, size);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            if (wrote == 0) {
                errno = EIO;  // no progress: trying again would never end
            }
            return false;
        }
        // A short write of 3 bytes out of 10 leaves 7 bytes, sent from the fourth byte on.
        next += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

}  // namespace platform
