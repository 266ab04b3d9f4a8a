/*
 * Encrypts patch files for a package and hashes their plain content, both in 64 KiB blocks.
 * EncryptPatchFile streams the input through the RC4 cipher into a ".part" file beside the output.
 * It renames that file only when every read, cipher step, write and close has succeeded.
 * PlainSha256 reads through the program's own patch file reader, so an encrypted file is hashed
 * after decryption. EncryptCommand encrypts, then prints the plain input's SHA256 line for
 * patches.ini.
 */
#include "tools/pack/patch_codec.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "tools/pack/files.h"
#include "transfer/patch_file.h"
#include "transfer/rc4_cipher.h"
#include "transfer/read_only_file.h"

using core::Ok;
using core::Status;
using transfer::OpenedPatchFile;
using transfer::OpenPatchFile;
using transfer::PatchFileHandle;
using transfer::ReadOnlyFile;
using transfer::ReadPatchFile;

namespace orvex_pack {

namespace {

constexpr size_t kBlockSize = 65536;

// Zero length counts as written without calling fwrite; otherwise any short write is a failure.
bool WriteAll(FILE* out, const uint8_t* data, size_t length) {
    return length == 0 || std::fwrite(data, 1, length, out) == length;
}

}  // namespace

std::string PlainSha256(const std::string& path, bool encrypted) {
    // The reader is told 1 for an encrypted file and 0 for a plain one; failing to open gives the
    // empty string that callers treat as unreadable.
    tl::expected<OpenedPatchFile, Status> opened = OpenPatchFile(encrypted ? 1 : 0, path.c_str());
    if (!opened) {
        return std::string();
    }
    const std::unique_ptr<PatchFileHandle> handle = std::move(opened->handle);
    Sha256 hash;
    std::vector<uint8_t> buffer(kBlockSize);
    int32_t endOfFile = 0;
    // Each read asks for up to a full block; the loop ends on the reader's end-of-file flag or on
    // a read of zero bytes, and any failed read discards the partial hash.
    while (endOfFile == 0) {
        int32_t length = static_cast<int32_t>(buffer.size());
        if (!Ok(ReadPatchFile(handle.get(), buffer.data(), &length, &endOfFile))) {
            return std::string();
        }
        if (length == 0) {
            break;
        }
        hash.Update(buffer.data(), static_cast<size_t>(length));
    }
    return hash.HexDigest();
}

int EncryptPatchFile(const std::string& input, const std::string& output, const char* name) {
    ReadOnlyFile in;
    if (!in.Open(input.c_str())) {
        std::string why = WhyUnreadable(input, kMaxPatchFileSize);
        std::fprintf(stderr, "%s: cannot read %s: %s\n", name, input.c_str(),
                     why.empty() ? "read error" : why.c_str());
        return 1;
    }
    std::unique_ptr<transfer::rc4::Rc4Cipher> cipher = transfer::rc4::Rc4Cipher::Create();
    if (!cipher) {
        std::fprintf(stderr, "%s: RC4 is not available (OpenSSL legacy provider)\n", name);
        return 1;
    }
    const std::string temporary = output + ".part";
    std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(temporary.c_str(), "wb"), std::fclose);
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", name, temporary.c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::vector<uint8_t> buffer(kBlockSize);
    bool ok = true;
    for (;;) {
        const int64_t got = in.Read(buffer.data(), buffer.size());
        if (got < 0) {
            std::fprintf(stderr, "%s: read error in %s\n", name, input.c_str());
            ok = false;
            break;
        }
        if (got == 0) {
            break;
        }
        // One cipher object is applied to consecutive blocks, so the RC4 keystream runs on across
        // block boundaries and each block must pass through exactly once, in file order.
        if (!cipher->Apply(buffer.data(), static_cast<size_t>(got)) ||
            !WriteAll(out.get(), buffer.data(), static_cast<size_t>(got))) {
            std::fprintf(stderr, "%s: cannot encrypt or write %s\n", name, temporary.c_str());
            ok = false;
            break;
        }
    }
    // Releasing the pointer and closing here lets a failed close, which can report a late write
    // error, fail the encryption; the unique_ptr is then left with nothing to close again.
    if (std::fclose(out.release()) != 0) {
        ok = false;
    }
    if (ok && std::rename(temporary.c_str(), output.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", name, output.c_str(),
                     std::strerror(errno));
        ok = false;
    }
    // On any failure the ".part" file is removed, and the output path is left as it was, since the
    // rename happens only when everything succeeded.
    if (!ok) {
        ::unlink(temporary.c_str());
        return 1;
    }
    return 0;
}

int EncryptCommand(int argc, char** argv, const char* name, const char* usage) {
    // Exactly INPUT and OUTPUT are needed, and identical strings are refused before any file is
    // opened; usage errors return 2, apart from the 1 of a failed encryption.
    if (argc != 3 || std::strcmp(argv[1], argv[2]) == 0) {
        std::fprintf(stderr, "usage: %s   (INPUT and OUTPUT must differ)\n", usage);
        return 2;
    }
    const int status = EncryptPatchFile(argv[1], argv[2], name);
    // The hash comes from the plain input, read unencrypted, and only after encryption has
    // succeeded; if the input cannot be read at that point, an empty value is printed.
    if (status == 0) {
        // The line for the patch's section of patches.ini: the plain bytes' hash.
        std::printf("SHA256=%s\n", PlainSha256(argv[1], /*encrypted=*/false).c_str());
    }
    return status;
}

}  // namespace orvex_pack
