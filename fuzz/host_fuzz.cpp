// The host text of the connect calls, as a command line or wizard gives it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quorvel/host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    quorvel::HostAddress address;
    if (!quorvel::ParseHost(text, &address)) {
        return 0;
    }
    // An accepted text names one host and port on one known transport.
    const std::string_view target = address.target;
    const bool knownTransport = target.rfind("ipv4:", 0) == 0 || target.rfind("ipv6:[", 0) == 0 ||
                                target.rfind("dns:///", 0) == 0;
    if (address.port < 1 || address.port > 65535 || address.host.empty() || !knownTransport) {
        abort();
    }
    for (const char c : address.host) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == ':';
        if (!plain) {
            abort();  // a byte the resolver or the channel might read otherwise
        }
    }
    return 0;
}
