// orvex-encrypt INPUT OUTPUT: writes INPUT encrypted as a package's patch file
// (the same cipher runs both ways, so an encrypted INPUT comes out plain), and
// prints "SHA256=<hex>" of INPUT's bytes: the line for the patch's section of
// patches.ini. Exit code 0 on success, 1 when a file or the cipher fails, 2 on
// bad usage.
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "transfer/rc4_cipher.h"
#include "transfer/read_only_file.h"

namespace {

constexpr size_t kBlockSize = 65536;

bool WriteAll(FILE* out, const uint8_t* data, size_t length) {
    return length == 0 || std::fwrite(data, 1, length, out) == length;
}

struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string Hex(const unsigned char* bytes, unsigned int length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 15];
    }
    return hex;
}

int Encrypt(const char* inputPath, const char* outputPath) {
    ReadOnlyFile input;
    if (!input.Open(inputPath)) {
        std::fprintf(stderr,
                     "orvex-encrypt: cannot read %s (missing, not a file, or 4 GiB or more)\n",
                     inputPath);
        return 1;
    }
    std::unique_ptr<rc4::Rc4Cipher> cipher = rc4::Rc4Cipher::Create();
    if (!cipher) {
        std::fprintf(stderr, "orvex-encrypt: RC4 is not available (OpenSSL legacy provider)\n");
        return 1;
    }
    // Written beside the target and renamed at the end: a failed run leaves no
    // half-encrypted patch behind.
    const std::string temporary = std::string(outputPath) + ".part";
    FILE* out = std::fopen(temporary.c_str(), "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "orvex-encrypt: cannot write %s: %s\n", temporary.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // The plain bytes' digest, for the SHA256 key the program checks them against.
    std::unique_ptr<EVP_MD_CTX, DigestFree> digest(EVP_MD_CTX_new());
    bool ok = digest && EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) == 1;
    if (!ok) {
        std::fprintf(stderr, "orvex-encrypt: SHA-256 is not available\n");
    }
    std::vector<uint8_t> buffer(kBlockSize);
    while (ok) {
        const int64_t got = input.Read(buffer.data(), buffer.size());
        if (got < 0) {
            std::fprintf(stderr, "orvex-encrypt: read error in %s\n", inputPath);
            ok = false;
            break;
        }
        if (got == 0) {
            break;
        }
        if (EVP_DigestUpdate(digest.get(), buffer.data(), static_cast<size_t>(got)) != 1) {
            std::fprintf(stderr, "orvex-encrypt: SHA-256 failed\n");
            ok = false;
            break;
        }
        if (!cipher->Apply(buffer.data(), static_cast<size_t>(got)) ||
            !WriteAll(out, buffer.data(), static_cast<size_t>(got))) {
            std::fprintf(stderr, "orvex-encrypt: cannot encrypt or write %s\n", temporary.c_str());
            ok = false;
            break;
        }
    }
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int sumLength = 0;
    if (ok && EVP_DigestFinal_ex(digest.get(), sum, &sumLength) != 1) {
        std::fprintf(stderr, "orvex-encrypt: SHA-256 failed\n");
        ok = false;
    }
    if (std::fclose(out) != 0) {
        ok = false;
    }
    if (ok && std::rename(temporary.c_str(), outputPath) != 0) {
        std::fprintf(stderr, "orvex-encrypt: cannot create %s: %s\n", outputPath,
                     std::strerror(errno));
        ok = false;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        return 1;
    }
    std::printf("SHA256=%s\n", Hex(sum, sumLength).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], argv[2]) == 0) {
        std::fputs("usage: orvex-encrypt INPUT OUTPUT   (INPUT and OUTPUT must differ)\n", stderr);
        return 2;
    }
    return Encrypt(argv[1], argv[2]);
}
