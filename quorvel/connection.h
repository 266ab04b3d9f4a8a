// One connection to an Orvex server: its own gRPC channel and the token the
// server gave at connect. Every unary call has a deadline; gRPC failures
// become library statuses here and nowhere else.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "protocol/orvex.grpc.pb.h"
#include "protocol/status.h"
#include "quorvel/host.h"
#include "quorvel/quorvel.h"

namespace quorvel {

namespace pb = orvex::protocol;
using Stub = pb::OrvexServer::Stub;

constexpr int kConnectTimeoutMs = 5000;
// A busy server may stop answering for a while; a call, and the connection
// under it, count as lost only after this long without an answer.
constexpr int kLostAfterMs = 30000;
constexpr int kCallTimeoutMs = kLostAfterMs;
// Keepalive: a ping after this long without one, the connection lost when
// its answer has not come within kLostAfterMs.
constexpr int kKeepaliveMs = 10000;
constexpr int kMaxTimeoutSeconds = 600;
// Bounded both ways; the largest message is a file-read chunk or a download block.
constexpr int kMaxMessageBytes = orvex::protocol::kMaxMessageBytes;
constexpr int kMaxBlockBytes = static_cast<int>(orvex::protocol::kMaxBlockBytes);
constexpr int kFileChunkBytes = 1 << 20;
// A longer text in a reply is a broken server: the call fails rather than
// handing it on (a 4 MiB job status on every poll would otherwise be taken).
constexpr size_t kMaxTextBytes = orvex::protocol::kMaxTextBytes;

inline bool TooLong(const std::string& text) {
    return text.size() > kMaxTextBytes;
}

int MapRpcStatus(const grpc::Status& status);

// The files of the tls:// road, named by the environment: the CA the server
// must be signed by (else the system's trust store), and the client
// certificate and key a server that asks for one gets (both or neither).
constexpr char kCaFileVariable[] = "ORVEX_CA_FILE";
constexpr char kClientCertVariable[] = "ORVEX_CLIENT_CERT";
constexpr char kClientKeyVariable[] = "ORVEX_CLIENT_KEY";
constexpr size_t kMaxTlsFileBytes = 1 << 20;

// A channel of its own (no sharing of TCP connections between library
// connections) with keepalive, so that a lost server fails calls within
// kKeepaliveMs + kLostAfterMs instead of hanging, while a server that only
// pauses (busy, swapping) is waited for. A tls:// address gets an encrypted channel
// that verifies the server. QUORVEL_UNREACHABLE, with nothing sent, when a
// file of the tls:// road cannot be used.
int MakeChannel(const HostAddress& address, std::shared_ptr<grpc::Channel>* out);

// A thread that keeps gRPC's poller running while no library call is in
// progress. Without it the sync API reads the socket only inside a call, so
// keepalive answers arriving between two DL_writeBuffer calls (or on an idle
// connection) would wait for the next call and the keepalive watchdog would
// close a healthy connection.
class BackgroundPoller {
public:
    BackgroundPoller();
    ~BackgroundPoller();
    BackgroundPoller(const BackgroundPoller&) = delete;
    BackgroundPoller& operator=(const BackgroundPoller&) = delete;

private:
    grpc::CompletionQueue queue_;
    std::thread thread_;
};

// Milliseconds from a caller's timeout in seconds; <= 0 picks fallbackMs.
int TimeoutMs(int seconds, int fallbackMs);

class Connection {
public:
    Connection(std::shared_ptr<grpc::Channel> channel, std::string token, bool local,
               int callTimeoutMs);

    Stub& stub() { return *stub_; }
    const std::string& token() const { return token_; }
    bool local() const { return local_; }
    int callTimeoutMs() const { return callTimeoutMs_; }

private:
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<Stub> stub_;
    std::string token_;
    bool local_;
    int callTimeoutMs_;
};

template <typename Request, typename Reply>
using UnaryMethod = grpc::Status (Stub::*)(grpc::ClientContext*, const Request&, Reply*);

// One unary RPC with a deadline: the reply's status, or the mapped gRPC failure.
template <typename Request, typename Reply>
int Call(Stub& stub, UnaryMethod<Request, Reply> method, const Request& request, Reply* reply,
         int timeoutMs) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(timeoutMs));
    grpc::Status status = (stub.*method)(&context, request, reply);
    if (!status.ok()) {
        return MapRpcStatus(status);
    }
    return reply->status();
}

template <typename Request, typename Reply>
int Call(Connection& connection, UnaryMethod<Request, Reply> method, const Request& request,
         Reply* reply) {
    return Call(connection.stub(), method, request, reply, connection.callTimeoutMs());
}

}  // namespace quorvel
