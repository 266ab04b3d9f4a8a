#include "transfer/patch_file.h"

#include <new>

#include "transfer/cipher_file_reader.h"
#include "transfer/read_only_file.h"

struct PatchFileHandle {
    int32_t encrypted = 0;
    ReadOnlyFile plain;                        // when not encrypted
    std::unique_ptr<CipherFileReader> cipher;  // when encrypted
};

void std::default_delete<PatchFileHandle>::operator()(PatchFileHandle* handle) const {
    delete handle;
}

int OpenPatchFile(std::unique_ptr<PatchFileHandle>* handle, int32_t encrypted, const char* path,
                  uint32_t* size) {
    if (handle == nullptr || path == nullptr || size == nullptr) {
        return 4;
    }
    handle->reset();
    try {
        auto opened = std::make_unique<PatchFileHandle>();
        opened->encrypted = encrypted;
        if (encrypted == 0) {
            *size = 0;
            if (!opened->plain.Open(path)) {
                return 1;
            }
            *size = opened->plain.size();
        } else {
            const int status = CipherFileReader::Open(path, &opened->cipher);
            if (status != 0) {
                return status;
            }
            *size = opened->cipher->fileSize();
        }
        *handle = std::move(opened);
        return 0;
    } catch (const std::bad_alloc&) {
        return 7;
    }
}

int ReadPatchFile(PatchFileHandle* handle, uint8_t* buffer, int32_t* length, int32_t* endOfFile) {
    if (handle == nullptr || buffer == nullptr || length == nullptr || endOfFile == nullptr ||
        *length <= 0) {
        return 4;
    }
    if (handle->encrypted != 0) {
        return handle->cipher->Read(buffer, length, endOfFile);
    }
    const int64_t got = handle->plain.Read(buffer, static_cast<size_t>(*length));
    if (got < 0) {
        return 1;
    }
    *length = static_cast<int32_t>(got);
    *endOfFile = got == 0 ? 1 : 0;
    return 0;
}

int ClosePatchFile(std::unique_ptr<PatchFileHandle> handle) {
    return handle ? 0 : 4;
}
