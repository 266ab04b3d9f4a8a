// SHA-256 in lower-case hexadecimal, as patches.ini, MANIFEST, the report and
// the server's journal write it.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// Two lower-case hexadecimal digits per byte.
std::string HexText(const void* bytes, size_t length);

// SHA-256 fed piece by piece.
class Sha256 {
public:
    Sha256();
    // false, now and for every later call, once the digest cannot be made.
    bool Update(const void* data, size_t length);
    // The digest in lower-case hex, or empty when it could not be made; the
    // object takes nothing more afterwards.
    std::string HexDigest();
    bool ok() const { return ok_; }

private:
    struct Free {
        void operator()(EVP_MD_CTX* context) const;
    };
    std::unique_ptr<EVP_MD_CTX, Free> context_;
    bool ok_ = false;
};

// The digest of bytes held at once.
std::string Sha256Hex(std::string_view bytes);

}  // namespace platform
