// The patch cipher: RC4 keyed with the MD5 digest of the built-in pass phrase,
// one continuous stream from the first byte. Works in a library context of its
// own (default + legacy providers), so nothing process-wide changes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace transfer::rc4 {

inline constexpr size_t kKeySize = 16;
using Key = std::array<uint8_t, kKeySize>;

class Rc4Cipher {
    struct Token {
        explicit Token() = default;
    };

public:
    struct State;

    // A cipher at the start of the patch stream; none when the providers,
    // the digest or the cipher cannot be had.
    static std::unique_ptr<Rc4Cipher> Create();

    Rc4Cipher(Token, std::unique_ptr<State> state, const Key& key);
    ~Rc4Cipher();
    Rc4Cipher(const Rc4Cipher&) = delete;
    Rc4Cipher& operator=(const Rc4Cipher&) = delete;

    // Runs length bytes through the stream in place (encrypts or decrypts:
    // RC4 is its own inverse). False when the library refuses.
    bool Apply(uint8_t* data, size_t length);

    // The RC4 key: the MD5 digest of the pass phrase.
    const Key& key() const { return key_; }

private:
    std::unique_ptr<State> state_;
    Key key_;
};

}  // namespace transfer::rc4
