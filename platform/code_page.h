// The program's texts are 8-bit, in the platform's ANSI code page,
// Windows-1252: section and key names of patches.ini, patch ids, the
// server's texts. Where the program compares them without regard to case it
// goes through here, so that every comparison agrees with the others (and
// with the profile reader's): é (0xE9) and É (0xC9) are one letter, as are
// š/Š, œ/Œ, ž/Ž and ÿ/Ÿ. ß, µ and ÷ have no capital in the code page and stay.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The capital of one character, as the code page has it.
char UpperCase1252(char c);
// The text with every letter in capitals.
std::string ToUpper1252(std::string_view text);
// Whether the two texts are the same but for letter case.
bool EqualsIgnoreCase1252(std::string_view a, std::string_view b);

}  // namespace platform
