// Patch files as the program reads them: plain, or RC4-encrypted with the
// patch cipher. Encryption for packages and hashes of what the program sends.
#pragma once

#include <cstdint>
#include <string>

namespace orvex_pack {

// SHA-256 of the bytes the program sends for this file (decrypted when
// encrypted), read with the program's own patch file reader. Empty when the
// file cannot be read (or the cipher is not available).
std::string PlainSha256(const std::string& path, bool encrypted);

// Writes input encrypted as a package's patch file (the cipher runs both
// ways). Written beside output and renamed at the end: a failure leaves no
// half-encrypted file. Messages on standard error begin with "name: ".
// 0 on success, 1 on failure.
int EncryptPatchFile(const std::string& input, const std::string& output, const char* name);

// orvex-encrypt's command line, shared by the alias and "orvex-pack encrypt".
int EncryptCommand(int argc, char** argv, const char* name, const char* usage);

}  // namespace orvex_pack
