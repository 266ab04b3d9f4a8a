/*
 * Escapes one byte at a time into a new string; the C-string overload only forwards to the
 * string_view one.
 */
#include "core/log_text.h"

namespace core {

std::string LogText(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Enough for text with nothing to escape; each escaped byte makes the result longer than this.
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            // High nibble first, then low: byte 0x1B gives kHex[1] and kHex[11], so the output is
            // \x1B.
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

std::string LogText(const char* text) {
    return text ? LogText(std::string_view(text)) : std::string();
}

}  // namespace core
