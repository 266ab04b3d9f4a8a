// What both ends of the protocol agree on besides the messages of
// orvex.proto: the statuses every reply carries in its `status` field, the
// job actions, the default port and the sizes both sides bound.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvex::protocol {

// The `status` of every reply. The client library hands these values on to
// its callers unchanged (quorvel.h names them QUORVEL_*).
enum class StatusCode : int32_t {
    kOk = 0,
    kFailure = -1,                 // refused, or a fault the server reports
    kAccessDenied = -2,            // wrong password or key, or not allowed for this user
    kInvalidArgument = -3,         // a bad or oversized value
    kNotConnected = -4,            // the connection or sub-session is not (or no longer) open
    kNoSuchFile = -5,              // file transfer: no such file
    kUnreachable = -6,             // the server is away (restarting) or the connection was lost
    kNoSuchQueue = -7,             // download: no logical printer of that name
    kProtocolMismatch = -8,        // the peer speaks another protocol version
    kOutOfMemory = -9,             // an allocation failed
    kTimeout = -10,                // no answer in time
    kNoSuchKey = -12,              // dictionary or attribute has no such key
    kNoSuchUser = -13,             // authentication: unknown user
    kNoSuchJob = -15,              // the job does not exist (any more)
    kNoUserAuthentication = -100,  // the server does without user authentication
};

constexpr int32_t ToWire(StatusCode status) {
    return static_cast<int32_t>(status);
}

// JobActionRequest.action
enum class JobAction : int32_t {
    kProcess = 1,  // release a held job
    kDelete = 2,
};

constexpr int32_t ToWire(JobAction action) {
    return static_cast<int32_t>(action);
}

inline constexpr int kDefaultPort = 9130;
// The largest download block (a DL_writeBuffer block as the server hashes and stores it).
inline constexpr size_t kMaxBlockBytes = 65536;
// The largest message either side accepts.
inline constexpr int kMaxMessageBytes = 4 << 20;
// The longest text either side accepts in a message (a name, a value, a token).
inline constexpr size_t kMaxTextBytes = 4096;

}  // namespace orvex::protocol
