// Helpers the C entry points share (api_internal.h).
#include "quorvel/api_internal.h"

#include <cstring>

#include "protocol/status.h"

namespace quorvel {

// The public statuses are the protocol's, handed on unchanged.
namespace wire = ::orvex::protocol;
// A change to either side's numbering breaks the build here rather than silently returning a
// different code to C callers; job actions and the default port are pinned the same way.
static_assert(QUORVEL_OK == wire::ToWire(wire::StatusCode::kOk));
static_assert(QUORVEL_FAILURE == wire::ToWire(wire::StatusCode::kFailure));
static_assert(QUORVEL_ACCESS_DENIED == wire::ToWire(wire::StatusCode::kAccessDenied));
static_assert(QUORVEL_INVALID_ARGUMENT == wire::ToWire(wire::StatusCode::kInvalidArgument));
static_assert(QUORVEL_NOT_CONNECTED == wire::ToWire(wire::StatusCode::kNotConnected));
static_assert(QUORVEL_NO_SUCH_FILE == wire::ToWire(wire::StatusCode::kNoSuchFile));
static_assert(QUORVEL_UNREACHABLE == wire::ToWire(wire::StatusCode::kUnreachable));
static_assert(QUORVEL_NO_SUCH_QUEUE == wire::ToWire(wire::StatusCode::kNoSuchQueue));
static_assert(QUORVEL_PROTOCOL_MISMATCH == wire::ToWire(wire::StatusCode::kProtocolMismatch));
static_assert(QUORVEL_OUT_OF_MEMORY == wire::ToWire(wire::StatusCode::kOutOfMemory));
static_assert(QUORVEL_TIMEOUT == wire::ToWire(wire::StatusCode::kTimeout));
static_assert(QUORVEL_NO_SUCH_KEY == wire::ToWire(wire::StatusCode::kNoSuchKey));
static_assert(QUORVEL_NO_SUCH_USER == wire::ToWire(wire::StatusCode::kNoSuchUser));
static_assert(QUORVEL_NO_SUCH_JOB == wire::ToWire(wire::StatusCode::kNoSuchJob));
static_assert(QUORVEL_NO_USER_AUTHENTICATION ==
              wire::ToWire(wire::StatusCode::kNoUserAuthentication));
static_assert(QUORVEL_ACTION_PROCESS == wire::ToWire(wire::JobAction::kProcess));
static_assert(QUORVEL_ACTION_DELETE == wire::ToWire(wire::JobAction::kDelete));
static_assert(QUORVEL_DEFAULT_PORT == wire::kDefaultPort);

// Null and empty input both give an empty string, so the server cannot tell an absent text from an
// empty one.
std::string Text(const char* text) {
    return text ? std::string(text) : std::string();
}

pb::ConnectionRef RefOf(const Connection& connection) {
    pb::ConnectionRef ref;
    ref.set_token(connection.token());
    return ref;
}

// Needs sub.connection set; OpenSub and DL_openSession set it before the sub-session is
// registered.
pb::SubSessionRef RefOf(const SubSession& sub) {
    pb::SubSessionRef ref;
    ref.set_token(sub.connection->token());
    ref.set_id(sub.serverId);
    return ref;
}

// A connection made with local set ends with InitDisconnectFromServer, any other with
// InitDisconnect; the reply status is discarded, and the given timeout replaces the connection's
// own.
void Farewell(Connection& connection, int timeoutMs) {
    pb::Status reply;
    if (connection.local()) {
        Call(connection.stub(), &Stub::InitDisconnectFromServer, RefOf(connection), &reply,
             timeoutMs);
    } else {
        Call(connection.stub(), &Stub::InitDisconnect, RefOf(connection), &reply, timeoutMs);
    }
}

void AbortDownloads(const std::vector<std::shared_ptr<SubSession>>& subs) {
    for (const auto& sub : subs) {
        if (sub->download) {
            sub->download->Abort();
        }
    }
}

// The connection and its sub-sessions leave the registry first, so the handle is dead whatever the
// server replies; downloads on it are aborted before the disconnect RPC, whose status is returned.
int Disconnect(QuorvelConnection handle, UnaryMethod<pb::ConnectionRef, pb::Status> method) {
    std::shared_ptr<Connection> connection;
    std::vector<std::shared_ptr<SubSession>> subs;
    int status = Registry::Instance().RemoveConnection(handle, &connection, &subs);
    if (status != QUORVEL_OK) {
        return status;
    }
    AbortDownloads(subs);
    subs.clear();
    pb::Status reply;
    return Call(*connection, method, RefOf(*connection), &reply);
}

int OpenSub(QuorvelConnection handle, QuorvelSession* block, Kind kind,
            UnaryMethod<pb::ConnectionRef, pb::SubSessionReply> method) {
    if (!block) {
        return QUORVEL_INVALID_ARGUMENT;
    }
    // The block is cleared before the connection look-up, so every failure leaves it zeroed.
    std::memset(block->opaque, 0, sizeof block->opaque);
    std::shared_ptr<Connection> connection;
    int status = Registry::Instance().FindConnection(handle, &connection);
    if (status != QUORVEL_OK) {
        return status;
    }
    pb::SubSessionReply reply;
    // The server's id for the sub-session is kept as serverId; RefOf pairs it with the connection
    // token on every later call.
    status = Call(*connection, method, RefOf(*connection), &reply);
    if (status != QUORVEL_OK) {
        return status;
    }
    auto sub = std::make_shared<SubSession>();
    // The sub-session holds a shared_ptr to its connection, keeping the Connection alive while the
    // sub-session exists.
    sub->connection = std::move(connection);
    sub->serverId = reply.id();
    sub->kind = kind;
    Registry::Instance().AddSub(block, std::move(sub));
    return QUORVEL_OK;
}

int CloseSub(QuorvelSession* block, Kind kind, UnaryMethod<pb::SubSessionRef, pb::Status> method) {
    std::shared_ptr<SubSession> sub;
    // TakeSub both finds and unregisters the block, so it is released before the close RPC and
    // stays released if that RPC fails.
    int status = Registry::Instance().TakeSub(block, kind, &sub);
    if (status != QUORVEL_OK) {
        return status;
    }
    pb::Status reply;
    return Call(*sub->connection, method, RefOf(*sub), &reply);
}

// For sub-session calls whose reply carries nothing but a status.
int SimpleSubCall(QuorvelSession* block, Kind kind,
                  UnaryMethod<pb::SubSessionRef, pb::Status> method) {
    return WithSub(block, kind, [&](SubSession& sub) {
        pb::Status reply;
        return Call(*sub.connection, method, RefOf(sub), &reply);
    });
}

int HandOutText(int status, const pb::TextReply& reply, char** value) {
    // The length check comes first, so an overlong value fails without anything being allocated or
    // written to *value.
    if (status == QUORVEL_OK && TooLong(reply.value())) {
        return QUORVEL_FAILURE;
    }
    // has_value separates a missing value, which leaves *value as the caller set it, from an empty
    // one, which is still handed out.
    if (status == QUORVEL_OK && reply.has_value()) {
        *value = DupText(reply.value()).release();
    }
    return status;
}

int CountOf(QuorvelSession* block, Kind kind, UnaryMethod<pb::SubSessionRef, pb::CountReply> method,
            int* count) {
    if (!count) {
        return QUORVEL_INVALID_ARGUMENT;
    }
    return WithSub(block, kind, [&](SubSession& sub) {
        pb::CountReply reply;
        int status = Call(*sub.connection, method, RefOf(sub), &reply);
        if (status != QUORVEL_OK) {
            return status;
        }
        // A negative count from the server is refused, and *count is written only on success.
        if (reply.count() < 0) {
            return QUORVEL_FAILURE;
        }
        *count = reply.count();
        return QUORVEL_OK;
    });
}

int FileCall(QuorvelSession* block, const char* path,
             UnaryMethod<pb::FilePathRequest, pb::Status> method) {
    if (!path) {
        return QUORVEL_INVALID_ARGUMENT;
    }
    return WithSub(block, Kind::File, [&](SubSession& sub) {
        pb::FilePathRequest request;
        *request.mutable_session() = RefOf(sub);
        request.set_path(path);
        pb::Status reply;
        return Call(*sub.connection, method, request, &reply);
    });
}

// On false the vector may already hold the attributes before the overlong one; callers return
// failure without using them.
bool AttributesOf(const pb::JobEntry& job, std::vector<AttributeText>* attributes) {
    attributes->clear();
    // clear keeps the vector's capacity, so a vector reused across jobs grows only when a job has
    // more attributes than before.
    attributes->reserve(job.attributes_size());
    for (const pb::Attribute& attribute : job.attributes()) {
        if (TooLong(attribute.name()) || TooLong(attribute.value())) {
            return false;
        }
        // has_value is copied alongside the text so an attribute with no value can be told apart
        // from one whose value is empty.
        attributes->push_back({attribute.name(), attribute.has_value(), attribute.value()});
    }
    return true;
}

}  // namespace quorvel
