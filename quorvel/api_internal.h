// What the C entry points (api_*.cpp, one file per function family) share.
// Each entry point validates its arguments and handles, makes one RPC
// (FT_read may make several), and converts the answer into memory the caller
// frees with quorvel_free / freeQuorvelAttributes. Nothing thrown inside
// crosses this boundary: every entry point runs its body in Guard.
#pragma once

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "quorvel/connection.h"
#include "quorvel/diagnosis.h"
#include "quorvel/memory.h"
#include "quorvel/quorvel.h"
#include "quorvel/registry.h"

namespace quorvel {

constexpr int kUnloadTimeoutMs = 1000;
constexpr size_t kListIdSize = 64;  // the job list's id buffers

// Runs body; an exception becomes a status.
template <typename F>
int Guard(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return QUORVEL_OUT_OF_MEMORY;
    } catch (...) {
        return QUORVEL_FAILURE;
    }
}

// A caller's text, empty when absent.
std::string Text(const char* text);

pb::ConnectionRef RefOf(const Connection& connection);
pb::SubSessionRef RefOf(const SubSession& sub);

// One connect RPC on a channel of its own; on success *out is the new
// connection (not yet registered).
template <typename Request>
int Connect(const char* host, int timeoutSeconds, bool local, int callTimeoutMs,
            UnaryMethod<Request, pb::ConnectReply> method, Request& request,
            std::shared_ptr<Connection>* out) {
    SetLastCause(ConnectCause{});
    HostAddress address;
    if (!host || !ParseHost(host, &address)) {
        SetLastCause(
            {QUORVEL_CAUSE_INVALID_HOST, "the host is not HOST[:PORT] or tls://HOST[:PORT]"});
        return QUORVEL_INVALID_ARGUMENT;
    }
    std::shared_ptr<grpc::Channel> channel;
    int made = MakeChannel(address, &channel);
    if (made != QUORVEL_OK) {
        return made;
    }
    std::unique_ptr<Stub> stub = pb::OrvexServer::NewStub(channel);
    request.set_protocol_version(pb::VERSION_CURRENT);
    pb::ConnectReply reply;
    const int timeoutMs = TimeoutMs(timeoutSeconds, kConnectTimeoutMs);
    int status = Call(*stub, method, request, &reply, timeoutMs);
    // Every orvexd offers the connects: a peer without them is no Orvex
    // server, which fails as it always did.
    if (status == QUORVEL_NOT_OFFERED) {
        status = QUORVEL_FAILURE;
    }
    if (status != QUORVEL_OK) {
        SetLastCause(Diagnose(address, status, timeoutMs));
    }
    // Nobody answering a connect in time is an unreachable server.
    if (status == QUORVEL_TIMEOUT) {
        status = QUORVEL_UNREACHABLE;
    }
    if (status != QUORVEL_OK) {
        return status;
    }
    if (reply.protocol_version() != pb::VERSION_CURRENT) {
        SetLastCause(Diagnose(address, QUORVEL_PROTOCOL_MISMATCH, timeoutMs));
        return QUORVEL_PROTOCOL_MISMATCH;
    }
    // The token goes with every later call; the server refuses a longer one.
    if (reply.token().empty() || TooLong(reply.token())) {
        SetLastCause(Diagnose(address, QUORVEL_FAILURE, timeoutMs));
        return QUORVEL_FAILURE;
    }
    *out = std::make_shared<Connection>(std::move(channel), reply.token(), local, callTimeoutMs);
    return QUORVEL_OK;
}

// Tells the server, best effort and briefly, that a connection ends.
void Farewell(Connection& connection, int timeoutMs);
void AbortDownloads(const std::vector<std::shared_ptr<SubSession>>& subs);
int Disconnect(QuorvelConnection handle, UnaryMethod<pb::ConnectionRef, pb::Status> method);

// Runs body(Connection&) on a registered connection, else answers the look-up's status.
template <typename F>
int WithConnection(QuorvelConnection handle, F&& body) {
    std::shared_ptr<Connection> connection;
    int status = Registry::Instance().FindConnection(handle, &connection);
    if (status != QUORVEL_OK) {
        return status;
    }
    return body(*connection);
}

// Runs body(SubSession&) on an open sub-session of that kind, else answers the look-up's status.
template <typename F>
int WithSub(const QuorvelSession* block, Kind kind, F&& body) {
    std::shared_ptr<SubSession> sub;
    int status = Registry::Instance().FindSub(block, kind, &sub);
    if (status != QUORVEL_OK) {
        return status;
    }
    return body(*sub);
}

int OpenSub(QuorvelConnection handle, QuorvelSession* block, Kind kind,
            UnaryMethod<pb::ConnectionRef, pb::SubSessionReply> method);
// The block is released whatever the server answers: the caller is done with it.
int CloseSub(QuorvelSession* block, Kind kind, UnaryMethod<pb::SubSessionRef, pb::Status> method);
int SimpleSubCall(QuorvelSession* block, Kind kind,
                  UnaryMethod<pb::SubSessionRef, pb::Status> method);
// A text answer: the value (or NULL when the server has none) on success;
// a value longer than kMaxTextBytes fails the call.
int HandOutText(int status, const pb::TextReply& reply, char** value);
int CountOf(QuorvelSession* block, Kind kind, UnaryMethod<pb::SubSessionRef, pb::CountReply> method,
            int* count);
int FileCall(QuorvelSession* block, const char* path,
             UnaryMethod<pb::FilePathRequest, pb::Status> method);
// False when a name or value is longer than kMaxTextBytes.
bool AttributesOf(const pb::JobEntry& job, std::vector<AttributeText>* attributes);

}  // namespace quorvel
