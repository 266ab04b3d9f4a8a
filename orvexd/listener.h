// The listener's guard against running out of file descriptors. gRPC's own
// listener stops for good at the first accept that fails for want of a
// descriptor; orvexd's accept4 (listener.cpp, which interposes the C
// library's for the gRPC library) turns that into "try again", and closes at
// once a connection that would leave fewer than kSpareDescriptors free for
// the journal, job data and the like. Accepting goes on by itself when
// descriptors come back.
#pragma once

#include <cstdint>

namespace orvexd {

inline constexpr int kSpareDescriptors = 64;
// A connection's handshake (TLS, HTTP/2 settings) must end within this; a
// connection without a call for kTransportIdleMs is closed.
inline constexpr int kHandshakeTimeoutMs = 10000;
inline constexpr int kTransportIdleMs = 120000;

// Raises the soft limit on open descriptors to the hard one and sets the
// connection bound below what is then in force. Returns that limit.
int64_t PrepareDescriptorBound();
// Connections closed at once since the start, for lack of descriptors.
uint64_t ConnectionsRefusedForDescriptors();

}  // namespace orvexd
