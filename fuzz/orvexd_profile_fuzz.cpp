// orvexd's server profile: any text is either a profile or a clear error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "orvexd/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    orvexd::Profile profile;
    std::string error;
    if (!orvexd::ParseProfile(text, &profile, &error) && error.empty()) {
        abort();  // a refusal must say why
    }
    return 0;
}
