// Host text of the connect calls: "name", "name:port", "a.b.c.d:port" or
// "[v6]:port", each optionally after "tls://". Anything else is refused
// before a channel is made, so that a host text can never select another
// transport or resolver.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

struct HostAddress {
    std::string host;    // name or address, without brackets
    int port = 0;        // 1..65535
    std::string target;  // gRPC target naming exactly this host and port
    bool tls = false;    // "tls://": the server is verified and the channel encrypted
};

// False for a text outside the syntax above; out is then left unchanged.
bool ParseHost(std::string_view text, HostAddress* out);

}  // namespace quorvel
