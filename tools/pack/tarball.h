// A reproducible .tar.gz of a package folder: entries in bytewise order,
// owner root, one fixed time stamp, modes 0755/0644, gzip without a time stamp
// or name. The same folder gives the same bytes.
#pragma once

#include <cstdint>
#include <string>

namespace orvex_pack {

// Writes folder as topName/... into outPath (through a temporary file
// beside it). mtime: the time stamp of every entry.
bool WriteTarGz(const std::string& folder, const std::string& topName, const std::string& outPath,
                int64_t mtime, std::string* error);

// SOURCE_DATE_EPOCH when set to a number, else 0.
int64_t ReproducibleTime();

}  // namespace orvex_pack
