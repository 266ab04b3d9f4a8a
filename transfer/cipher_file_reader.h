// The decrypting reader of one encrypted patch file: the whole file is RC4
// ciphertext (no header, no padding), decrypted in the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "transfer/rc4_cipher.h"
#include "transfer/read_only_file.h"

namespace transfer {

class CipherFileReader {
public:
    // 0, or 1 when the file or the cipher cannot be had (*reader stays none).
    static int Open(const char* path, std::unique_ptr<CipherFileReader>* reader);

    CipherFileReader(ReadOnlyFile file, std::unique_ptr<rc4::Rc4Cipher> cipher);

    uint32_t fileSize() const { return fileSize_; }

    // length: in, the capacity (taken down to a multiple of 8; below 8 fails
    // with 1); out, the plain bytes now in buffer. No more bytes: length 0 and
    // *endOfFile 1; the flag is never cleared here.
    int Read(uint8_t* buffer, int32_t* length, int32_t* endOfFile);

    // Each later Read hands sink the ciphertext it read, before decrypting it.
    void SetStoredBytesSink(std::function<void(const uint8_t*, size_t)> sink) {
        stored_ = std::move(sink);
    }

private:
    ReadOnlyFile file_;
    uint32_t fileSize_;
    std::unique_ptr<rc4::Rc4Cipher> sessionKey_;
    std::function<void(const uint8_t*, size_t)> stored_;
};

}  // namespace transfer
