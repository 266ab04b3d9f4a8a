/*
 * Opens, reads and closes a patch file through an opaque PatchFileHandle, which at open time picks
 * either a plain ReadOnlyFile or a CipherFileReader according to the encrypted flag. The usual
 * order is OpenPatchFile, then ReadPatchFile over and over until endOfFile is set, then
 * ClosePatchFile. SetStoredBytesSink may be called between the open and the reads: for an
 * encrypted file the sink goes to the cipher reader, and for a plain file the handle keeps it
 * itself.
 */
#include "transfer/patch_file.h"

#include <new>

#include "transfer/cipher_file_reader.h"
#include "transfer/read_only_file.h"

namespace transfer {

using core::Status;

// The encrypted flag chooses the member that is used: plain is opened only when it is zero, cipher
// only when it is not.
struct PatchFileHandle {
    int32_t encrypted = 0;
    ReadOnlyFile plain;                        // when not encrypted
    std::unique_ptr<CipherFileReader> cipher;  // when encrypted
    StoredBytesSink stored;                    // none: nobody asked
};

}  // namespace transfer

// Defined here, where PatchFileHandle is a complete type, so that unique_ptr deletes declared in
// the header compile without knowing its layout.
void std::default_delete<transfer::PatchFileHandle>::operator()(
    transfer::PatchFileHandle* handle) const {
    delete handle;
}

namespace transfer {

tl::expected<OpenedPatchFile, Status> OpenPatchFile(int32_t encrypted, const char* path) {
    if (path == nullptr) {
        return tl::unexpected(Status::InvalidArgument);
    }
    try {
        // An early error return destroys opened, and with it the handle and any file it had
        // opened.
        OpenedPatchFile opened;
        opened.handle = std::make_unique<PatchFileHandle>();
        PatchFileHandle& file = *opened.handle;
        file.encrypted = encrypted;
        if (encrypted == 0) {
            if (!file.plain.Open(path)) {
                return tl::unexpected(Status::Failure);
            }
            opened.size = file.plain.size();
        } else {
            if (CipherFileReader::Open(path, &file.cipher) != 0) {
                return tl::unexpected(Status::Failure);
            }
            opened.size = file.cipher->fileSize();
        }
        return opened;
    } catch (const std::bad_alloc&) {
        return tl::unexpected(Status::OutOfMemory);
    }
}

Status ReadPatchFile(PatchFileHandle* handle, uint8_t* buffer, int32_t* length,
                     int32_t* endOfFile) {
    // A capacity of zero or less is refused before either reader is touched.
    if (handle == nullptr || buffer == nullptr || length == nullptr || endOfFile == nullptr ||
        *length <= 0) {
        return Status::InvalidArgument;
    }
    if (handle->encrypted != 0) {
        return handle->cipher->Read(buffer, length, endOfFile) == 0 ? Status::Success
                                                                    : Status::Failure;
    }
    const int64_t got = handle->plain.Read(buffer, static_cast<size_t>(*length));
    if (got < 0) {
        return Status::Failure;
    }
    // On a plain file the sink receives exactly the bytes placed in buffer, and only when a read
    // returned some. For a 100-byte file read into a 64-byte buffer, the reads give 64, then 36,
    // then 0 with endOfFile set to 1.
    if (handle->stored && got > 0) {
        handle->stored(buffer, static_cast<size_t>(got));
    }
    *length = static_cast<int32_t>(got);
    *endOfFile = got == 0 ? 1 : 0;
    return Status::Success;
}

// For an encrypted file the sink is moved into the cipher reader, and the handle's own stored
// member stays empty.
void SetStoredBytesSink(PatchFileHandle* handle, StoredBytesSink sink) {
    if (handle == nullptr) {
        return;
    }
    if (handle->cipher) {
        handle->cipher->SetStoredBytesSink(std::move(sink));
    } else {
        handle->stored = std::move(sink);
    }
}

// The handle is destroyed when the parameter goes out of scope at return; passing none gives
// InvalidArgument.
Status ClosePatchFile(std::unique_ptr<PatchFileHandle> handle) {
    return handle ? Status::Success : Status::InvalidArgument;
}

}  // namespace transfer
