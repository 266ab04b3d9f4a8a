// The program's string table (ids 106 to 164). Plain C++: the silent run
// reports its configuration error with the same texts.
#pragma once

#include <string>

namespace core {

// The text of a string id; empty for an id the table does not hold.
std::string LoadString(int id);

}  // namespace core
