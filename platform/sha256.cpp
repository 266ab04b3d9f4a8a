/*
 * Computes SHA-256 through OpenSSL's digest interface. The constructor creates and initialises a
 * context, Update feeds it while ok_ holds, and HexDigest finalises once and clears ok_. After a
 * failure or a finished digest, every later call returns false or empty text.
 */
#include "platform/sha256.h"

#include <openssl/evp.h>

namespace platform {

std::string HexText(const void* bytes, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    const auto* next = static_cast<const unsigned char*>(bytes);
    std::string hex;
    hex.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        // High nibble first: byte 0xA5 gives "a5".
        hex += kDigits[next[i] >> 4];
        hex += kDigits[next[i] & 15];
    }
    return hex;
}

void Sha256::Free::operator()(EVP_MD_CTX* context) const {
    EVP_MD_CTX_free(context);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    ok_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
}

bool Sha256::Update(const void* data, size_t length) {
    // Zero-length input leaves the context untouched and keeps the earlier result.
    if (ok_ && length > 0) {
        ok_ = EVP_DigestUpdate(context_.get(), data, length) == 1;
    }
    return ok_;
}

std::string Sha256::HexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool made = ok_ && EVP_DigestFinal_ex(context_.get(), digest, &length) == 1;
    ok_ = false;
    return made ? HexText(digest, length) : std::string();
}

std::string Sha256Hex(std::string_view bytes) {
    Sha256 hash;
    hash.Update(bytes.data(), bytes.size());
    return hash.HexDigest();
}

}  // namespace platform
