/*
 * Checks single-byte upper-casing by the Windows-1252 code page, for one character and for whole
 * strings, and the case-insensitive comparison built on it, including bytes above 0x7F whose small
 * and capital forms do not follow the ASCII layout.
 */
#include "platform/code_page.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::EqualsIgnoreCase1252;
using platform::ToUpper1252;
using platform::UpperCase1252;

TEST(CodePage, CapitalsAsWindows1252HasThem) {
    const struct {
        unsigned char small;
        unsigned char capital;
    } pairs[] = {
        {'a', 'A'},           {'z', 'Z'},           {0xE0, 0xC0} /* à */,
        {0xE9, 0xC9} /* é */, {0xFE, 0xDE} /* þ */, {0x9A, 0x8A} /* š */,
        {0x9C, 0x8C} /* œ */, {0x9E, 0x8E} /* ž */, {0xFF, 0x9F} /* ÿ */,
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(static_cast<int>(p.small));
        // Each capital maps to itself, so upper-casing twice gives the same byte as once.
        EXPECT_EQ(UpperCase1252(static_cast<char>(p.small)), static_cast<char>(p.capital));
        EXPECT_EQ(UpperCase1252(static_cast<char>(p.capital)), static_cast<char>(p.capital));
    }
    // No capital in the code page: ß, µ, ÷ (between the small letters), and
    // everything that is no letter.
    for (const int kept :
         {0xDF, 0xB5, 0xF7, 0x80, 0x8A, 0xC9, int{'1'}, int{'-'}, int{'@'}, int{'['}}) {
        // 0x8A and 0xC9 are capitals from the pairs above, listed to show a capital is left as it
        // is.
        EXPECT_EQ(UpperCase1252(static_cast<char>(kept)), static_cast<char>(kept)) << kept;
    }
    EXPECT_EQ(ToUpper1252("1-caf\xE9"), "1-CAF\xC9");
}

TEST(CodePage, EqualIgnoringCase) {
    EXPECT_TRUE(EqualsIgnoreCase1252("2-caf\xE9", "2-CAF\xC9"));
    // Both pairs lie outside the 0x20 offset of ASCII letters: 0x9A to 0x8A, and 0xFF to 0x9F.
    EXPECT_TRUE(EqualsIgnoreCase1252("\x9A\xFF", "\x8A\x9F"));
    EXPECT_TRUE(EqualsIgnoreCase1252("", ""));
    EXPECT_FALSE(EqualsIgnoreCase1252("2-caf\xE9", "2-cafe"));
    // Equal up to the shorter length is not enough; the lengths must match too.
    EXPECT_FALSE(EqualsIgnoreCase1252("a", "ab"));
    EXPECT_FALSE(EqualsIgnoreCase1252("\xF7", "\xD7"));  // ÷ is not ×
}

}  // namespace
