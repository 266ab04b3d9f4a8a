/*
 * Builds the RC4 stream used for patch files inside an OpenSSL library context of its own. Create
 * makes the context, loads the default and legacy providers (RC4 lives in OpenSSL's legacy
 * provider), uses the MD5 digest of the pass phrase as the key, fetches RC4 and initialises a
 * cipher context. Any failure returns nullptr, and the unique_ptr members free whatever had
 * already been made. Apply advances one continuous keystream, so successive calls must hand over
 * the bytes in file order.
 */
#include "transfer/rc4_cipher.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <climits>

namespace transfer::rc4 {

namespace {

// 17 characters and one space; all 18 bytes are hashed, no terminator.
constexpr char kPassPhrase[] = "SealBufferTimer^7 ";
// The terminating NUL is left out of the hashed bytes.
constexpr size_t kPassPhraseSize = sizeof(kPassPhrase) - 1;
static_assert(kPassPhraseSize == 18);

// These deleters let unique_ptr release each OpenSSL object with its matching free or unload call.
struct LibCtxFree {
    void operator()(OSSL_LIB_CTX* p) const { OSSL_LIB_CTX_free(p); }
};
struct ProviderUnload {
    void operator()(OSSL_PROVIDER* p) const { OSSL_PROVIDER_unload(p); }
};
struct MdFree {
    void operator()(EVP_MD* p) const { EVP_MD_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

}  // namespace

// Member order matters: the cipher objects go before the providers, the
// providers before the library context.
struct Rc4Cipher::State {
    // Members are destroyed in reverse order of declaration, so cipherCtx goes first and libCtx
    // last.
    std::unique_ptr<OSSL_LIB_CTX, LibCtxFree> libCtx;
    std::unique_ptr<OSSL_PROVIDER, ProviderUnload> defaultProvider;
    std::unique_ptr<OSSL_PROVIDER, ProviderUnload> legacyProvider;
    std::unique_ptr<EVP_CIPHER, CipherFree> cipher;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> cipherCtx;
};

// Token is private, so only members such as Create can make one. The constructor stays public so
// that make_unique can call it.
Rc4Cipher::Rc4Cipher(Token, std::unique_ptr<State> state, const Key& key)
    : state_(std::move(state)), key_(key) {}

Rc4Cipher::~Rc4Cipher() = default;

std::unique_ptr<Rc4Cipher> Rc4Cipher::Create() {
    auto state = std::make_unique<State>();
    state->libCtx.reset(OSSL_LIB_CTX_new());
    if (!state->libCtx) {
        return nullptr;
    }
    state->defaultProvider.reset(OSSL_PROVIDER_load(state->libCtx.get(), "default"));
    state->legacyProvider.reset(OSSL_PROVIDER_load(state->libCtx.get(), "legacy"));
    if (!state->defaultProvider || !state->legacyProvider) {
        return nullptr;
    }

    // Zero until EVP_DigestFinal_ex writes the digest into it.
    Key key{};
    {
        std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(state->libCtx.get(), "MD5", nullptr));
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> mdCtx(EVP_MD_CTX_new());
        unsigned int digestSize = 0;
        // Both the digest size and the length actually written are checked to equal kKeySize, so
        // the key is exactly 16 filled bytes.
        if (!md || !mdCtx || EVP_MD_get_size(md.get()) != static_cast<int>(kKeySize) ||
            EVP_DigestInit_ex2(mdCtx.get(), md.get(), nullptr) != 1 ||
            EVP_DigestUpdate(mdCtx.get(), kPassPhrase, kPassPhraseSize) != 1 ||
            EVP_DigestFinal_ex(mdCtx.get(), key.data(), &digestSize) != 1 ||
            digestSize != kKeySize) {
            return nullptr;
        }
    }

    state->cipher.reset(EVP_CIPHER_fetch(state->libCtx.get(), "RC4", nullptr));
    state->cipherCtx.reset(EVP_CIPHER_CTX_new());
    // The key length RC4 expects is checked against kKeySize before the key is set. The enc
    // argument 0 selects decryption and no IV is passed; for RC4 both directions produce the same
    // stream.
    if (!state->cipher || !state->cipherCtx ||
        EVP_CIPHER_get_key_length(state->cipher.get()) != static_cast<int>(kKeySize) ||
        EVP_CipherInit_ex2(state->cipherCtx.get(), state->cipher.get(), key.data(), nullptr, 0,
                           nullptr) != 1) {
        return nullptr;
    }

    return std::make_unique<Rc4Cipher>(Token{}, std::move(state), key);
}

bool Rc4Cipher::Apply(uint8_t* data, size_t length) {
    while (length > 0) {
        // EVP_CipherUpdate takes an int length, so larger buffers go through in pieces: 3000000000
        // bytes become 2147483647 and then 852516353.
        const int chunk =
            length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
        int produced = 0;
        // Output is written over the input. RC4 returns as many bytes as it is given, so any other
        // count is treated as a failure.
        if (EVP_CipherUpdate(state_->cipherCtx.get(), data, &produced, data, chunk) != 1 ||
            produced != chunk) {
            return false;
        }
        data += chunk;
        length -= static_cast<size_t>(chunk);
    }
    return true;
}

}  // namespace transfer::rc4
