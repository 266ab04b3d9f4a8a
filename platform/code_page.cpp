/*
 * Upper-cases single Windows-1252 bytes and builds upper-casing and case-free comparison on that
 * one mapping, byte by byte, so a text keeps its length.
 */
#include "platform/code_page.h"

namespace platform {

char UpperCase1252(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 'a' && byte <= 'z') {
        return static_cast<char>(byte - 'a' + 'A');
    }
    switch (byte) {
        case 0x9A:  // š
        case 0x9C:  // œ
        case 0x9E:  // ž
            return static_cast<char>(byte - 0x10);
        case 0xFF:  // ÿ
            return static_cast<char>(0x9F);
        // Must come before the 0xE0 to 0xFE range below, which would otherwise turn this byte into
        // 0xD7.
        case 0xF7:  // ÷
            return c;
        default:
            break;
    }
    // For example é, 0xE9, minus 0x20 gives É, 0xC9.
    if (byte >= 0xE0 && byte <= 0xFE) {  // à to þ
        return static_cast<char>(byte - 0x20);
    }
    return c;
}

std::string ToUpper1252(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        c = UpperCase1252(c);
    }
    return upper;
}

bool EqualsIgnoreCase1252(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (UpperCase1252(a[i]) != UpperCase1252(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace platform
