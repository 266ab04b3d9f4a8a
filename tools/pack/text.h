// Text helpers of orvex-pack.
#pragma once

#include <string>
#include <string_view>

#include "platform/sha256.h"

namespace orvex_pack {

// A text from its parts in one allocation: findings and paths are made in loops.
template <typename... Parts>
std::string Cat(const Parts&... parts) {
    std::string text;
    text.reserve((std::string_view(parts).size() + ...));
    (text.append(std::string_view(parts)), ...);
    return text;
}

// text as a terminal shows it harmlessly: a package's names and texts reach
// the screen, and a control byte in one (an escape sequence) could rewrite
// it. Control bytes become \xNN; keepLines leaves line feeds and tabs.
inline std::string Printable(std::string_view text, bool keepLines = false) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 0x20 && byte != 0x7f) || (keepLines && (c == '\n' || c == '\t'))) {
            out += c;
        } else {
            out += "\\x" + platform::HexText(&byte, 1);
        }
    }
    return out;
}

}  // namespace orvex_pack
