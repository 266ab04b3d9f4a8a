// Reading a patch file block by block, plain or RC4-encrypted (decrypted in
// place while read; nothing decrypted touches the disk).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <tl/expected.hpp>

#include "core/status.h"

namespace transfer {
struct PatchFileHandle;
}  // namespace transfer

// The handle stays opaque: its deleter lives with the reader.
template <>
struct std::default_delete<transfer::PatchFileHandle> {
    void operator()(transfer::PatchFileHandle* handle) const;
};

namespace transfer {

struct OpenedPatchFile {
    std::unique_ptr<PatchFileHandle> handle;  // never none
    uint32_t size = 0;  // of the file; for an encrypted file also the plain size
};

// Failure: the file or the decryption set-up failed; InvalidArgument: no
// path; OutOfMemory.
tl::expected<OpenedPatchFile, core::Status> OpenPatchFile(int32_t encrypted, const char* path);
// length: in, the buffer's capacity (> 0); out, the plain bytes now in it.
// An encrypted read takes a multiple of 8 bytes and fails below 8. A file
// that ends before the size it had at the open fails (Failure).
core::Status ReadPatchFile(PatchFileHandle* handle, uint8_t* buffer, int32_t* length,
                           int32_t* endOfFile);
// InvalidArgument for none.
core::Status ClosePatchFile(std::unique_ptr<PatchFileHandle> handle);

// Each later read hands sink the bytes as the file holds them, before any
// decryption (for checking them against the package's signed digest).
using StoredBytesSink = std::function<void(const uint8_t* data, size_t length)>;
void SetStoredBytesSink(PatchFileHandle* handle, StoredBytesSink sink);

}  // namespace transfer
