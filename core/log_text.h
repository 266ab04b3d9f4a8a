// Texts from the server or a package inside a log line: control characters
// are written as escapes, so that such a text can never start a line of its
// own or forge one.
#pragma once

#include <string>
#include <string_view>

namespace core {

// "\n" and "\r" become the two characters \n and \r; every other byte below
// 0x20, and 0x7F, becomes \xNN (two upper-case hex digits). Everything else,
// backslashes and bytes above 0x7F included, is kept as it is.
std::string LogText(std::string_view text);
// The same for a C string; none gives the empty text.
std::string LogText(const char* text);

}  // namespace core
