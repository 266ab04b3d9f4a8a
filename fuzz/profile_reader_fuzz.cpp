// The profile (INI) reader on any bytes, as patches.ini may hold them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/profile_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const platform::ProfileFile profile = platform::ProfileFile::Parse(bytes);
    // Every pair of these sections and keys is looked up with each buffer size, including the
    // empty section and the empty key.
    for (const char* section : {"Patches", "S", "1-ABC", ""}) {
        for (const char* key : {"Patch1", "k", "PatchFile", "EncryptionOn", ""}) {
            for (const size_t bufferSize : {size_t{0}, size_t{1}, size_t{4}, size_t{1024}}) {
                const std::string value = profile.GetString(section, key, "dflt", bufferSize);
                // A buffer of n bytes leaves room for a terminator, so a value may hold at most
                // n-1 characters; for example, bufferSize 4 allows 3. Size 0 is exempt from the
                // check.
                if (bufferSize > 0 && value.size() > bufferSize - 1) {
                    abort();  // the buffer rule broken
                }
            }
            // The result is unused; the call only has to finish without a fault.
            profile.GetInt(section, key, 7);
        }
    }
    platform::ParseProfileInt(bytes);
    return 0;
}
