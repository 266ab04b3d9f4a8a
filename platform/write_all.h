// Writing a whole buffer to a file descriptor.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// Writes all size bytes, going on after a short write or a signal; false
// (errno from write(2), EIO for a write that took nothing) when a write fails.
bool WriteAll(int fd, const void* data, size_t size);

inline bool WriteAll(int fd, std::string_view text) {
    return WriteAll(fd, text.data(), text.size());
}

}  // namespace platform
