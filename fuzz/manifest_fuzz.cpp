// A signed package's MANIFEST and MANIFEST.cms as lint and the program read
// them: the signature checked without a keyring (anyone can make a signature
// that holds; the keyring decides whom to trust), the list parsed, and every
// path it names normalised as a patch file path would be. The input is two
// bytes, the signature's length (big-endian), the signature, then MANIFEST.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "trust/manifest.h"
#include "trust/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const size_t length = std::min<size_t>(static_cast<size_t>(data[0]) << 8 | data[1], size - 2);
    const std::string_view signature(reinterpret_cast<const char*>(data + 2), length);
    const std::string_view manifest(reinterpret_cast<const char*>(data + 2 + length),
                                    size - 2 - length);
    static_cast<void>(trust::VerifySignature(manifest, signature, nullptr));
    const auto entries = trust::ParseManifest(manifest);
    if (entries) {
        for (const trust::ManifestEntry& entry : *entries) {
            // A listed path is plain and relative: normalising keeps it as it is.
            if (trust::NormalisePackagePath(entry.path) != entry.path) {
                __builtin_trap();
            }
        }
        if (trust::FormatManifest(*entries) != manifest) {
            __builtin_trap();  // one text per list
        }
    }
    return 0;
}
