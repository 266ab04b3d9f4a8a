/*
 * Pairs an opened file with a new cipher; each Read fills the caller's buffer from the file,
 * passes the raw bytes to an optional sink, then decrypts them in place, the cipher's state
 * carrying from one Read to the next.
 */
#include "transfer/cipher_file_reader.h"

#include <utility>

namespace transfer {

// fileSize_ is read from file_, which is declared, and so moved in, first.
CipherFileReader::CipherFileReader(ReadOnlyFile file, std::unique_ptr<rc4::Rc4Cipher> cipher)
    : file_(std::move(file)), fileSize_(file_.size()), sessionKey_(std::move(cipher)) {}

int CipherFileReader::Open(const char* path, std::unique_ptr<CipherFileReader>* reader) {
    ReadOnlyFile file;
    if (!file.Open(path)) {
        return 1;
    }
    std::unique_ptr<rc4::Rc4Cipher> cipher = rc4::Rc4Cipher::Create();
    if (!cipher) {
        return 1;
    }
    *reader = std::make_unique<CipherFileReader>(std::move(file), std::move(cipher));
    return 0;
}

int CipherFileReader::Read(uint8_t* buffer, int32_t* length, int32_t* endOfFile) {
    // The stream is decrypted in whole 8-byte steps, as the files were made.
    const int32_t request = *length & ~int32_t{7};
    *length = 0;
    // A capacity of 13 reads 8 bytes; 7 rounds down to 0 and fails.
    if (request < 8) {
        return 1;
    }
    const int64_t got = file_.Read(buffer, static_cast<size_t>(request));
    if (got < 0) {
        return 1;
    }
    if (got == 0) {
        *endOfFile = 1;
        return 0;
    }
    if (stored_) {
        stored_(buffer, static_cast<size_t>(got));
    }
    if (!sessionKey_->Apply(buffer, static_cast<size_t>(got))) {
        return 1;
    }
    *length = static_cast<int32_t>(got);
    return 0;
}

}  // namespace transfer
