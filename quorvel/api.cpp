// The C entry points. Each validates its arguments and handles, makes one
// RPC (FT_read may make several), and converts the answer into memory the
// caller frees with quorvel_free / freeQuorvelAttributes. Nothing thrown
// inside crosses this boundary.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "quorvel/connection.h"
#include "quorvel/memory.h"
#include "quorvel/quorvel.h"
#include "quorvel/registry.h"

namespace quorvel {
namespace {

constexpr int kUnloadTimeoutMs = 1000;
constexpr size_t kListIdSize = 64;  // the job list's id buffers

// Runs body and turns any exception into a status code: std::bad_alloc becomes
// QUORVEL_OUT_OF_MEMORY and anything else becomes QUORVEL_FAILURE. Because the wrapper is
// noexcept, an exception that escaped the catches would terminate the program rather than unwind
// into a C caller.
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

// Maps a null C string to an empty std::string so that optional arguments, such as a password or
// domain, can go straight into proto setters. As a result, the server cannot tell a null argument
// from "".
std::string Text(const char* text) {
    return text ? std::string(text) : std::string();
}

// A connection is identified to the server by its token alone.
pb::ConnectionRef RefOf(const Connection& connection) {
    pb::ConnectionRef ref;
    ref.set_token(connection.token());
    return ref;
}

// A sub-session reference pairs the owning connection's token with the id that the server returned
// when the sub-session was opened.
pb::SubSessionRef RefOf(const SubSession& sub) {
    pb::SubSessionRef ref;
    ref.set_token(sub.connection->token());
    ref.set_id(sub.serverId);
    return ref;
}

// The shared handshake for the three connect entry points. It parses the host, builds a fresh
// channel and stub, and sends the request stamped with the current protocol version. Only if the
// server answers OK with the same version and a non-empty token is a new Connection made around
// the channel and token. On any failure *out is untouched and the channel is dropped with the
// stub. local is stored on the Connection and later decides which disconnect RPC Farewell sends.
template <typename Request>
int Connect(const char* host, int timeoutSeconds, bool local, int callTimeoutMs,
            UnaryMethod<Request, pb::ConnectReply> method, Request& request,
            std::shared_ptr<Connection>* out) {
    HostAddress address;
    // A null or unparsable host fails before any channel is created.
    if (!host || !ParseHost(host, &address))
        return QUORVEL_INVALID_ARGUMENT;
    std::shared_ptr<grpc::Channel> channel = MakeChannel(address);
    std::unique_ptr<Stub> stub = pb::OrvexServer::NewStub(channel);
    // The reply's version is compared against this same constant below.
    request.set_protocol_version(pb::VERSION_CURRENT);
    pb::ConnectReply reply;
    // The caller's timeout in seconds and kConnectTimeoutMs both go through TimeoutMs to give this
    // one call its bound.
    int status = Call(*stub, method, request, &reply, TimeoutMs(timeoutSeconds, kConnectTimeoutMs));
    // Nobody answering a connect in time is an unreachable server.
    if (status == QUORVEL_TIMEOUT)
        status = QUORVEL_UNREACHABLE;
    if (status != QUORVEL_OK)
        return status;
    // A server speaking another protocol version is refused even though the call itself succeeded.
    if (reply.protocol_version() != pb::VERSION_CURRENT)
        return QUORVEL_PROTOCOL_MISMATCH;
    // An empty token could not identify the connection in any later request, so it counts as a
    // failure.
    if (reply.token().empty())
        return QUORVEL_FAILURE;
    *out = std::make_shared<Connection>(std::move(channel), reply.token(), local, callTimeoutMs);
    return QUORVEL_OK;
}

// Tells the server, best effort and briefly, that a connection ends.
void Farewell(Connection& connection, int timeoutMs) {
    pb::Status reply;
    // Local connections, the ones made by OXRM_connect, end with InitDisconnectFromServer; all
    // others end with InitDisconnect. The returned status is ignored because nothing here can act
    // on it.
    if (connection.local()) {
        Call(connection.stub(), &Stub::InitDisconnectFromServer, RefOf(connection), &reply,
             timeoutMs);
    } else {
        Call(connection.stub(), &Stub::InitDisconnect, RefOf(connection), &reply, timeoutMs);
    }
}

// Aborts the stream of every sub-session that has one, so a mixed list from the registry can be
// passed in whole. Sub-sessions of other kinds have no download and are skipped. Callers clear
// their list right after, dropping their references before the next RPC.
void AbortDownloads(const std::vector<std::shared_ptr<SubSession>>& subs) {
    for (const auto& sub : subs) {
        if (sub->download)
            sub->download->Abort();
    }
}

// Removes the handle and all of its sub-sessions from the registry first, so later lookups of them
// fail while the disconnect RPC runs. It then aborts their downloads and sends method. An unknown
// handle returns the registry's status and makes no RPC. The local shared_ptr keeps the Connection
// alive until the call returns.
int Disconnect(QuorvelConnection handle, UnaryMethod<pb::ConnectionRef, pb::Status> method) {
    std::shared_ptr<Connection> connection;
    std::vector<std::shared_ptr<SubSession>> subs;
    int status = Registry::Instance().RemoveConnection(handle, &connection, &subs);
    if (status != QUORVEL_OK)
        return status;
    AbortDownloads(subs);
    subs.clear();
    pb::Status reply;
    // The server's answer becomes the result, but the handle has already left the registry
    // whatever that answer is.
    return Call(*connection, method, RefOf(*connection), &reply);
}

// Looks up handle and runs body on its connection, returning FindConnection's status untouched
// when the lookup fails. The local shared_ptr keeps the Connection alive through body even if
// another thread disconnects the handle meanwhile.
template <typename F>
int WithConnection(QuorvelConnection handle, F&& body) {
    std::shared_ptr<Connection> connection;
    int status = Registry::Instance().FindConnection(handle, &connection);
    if (status != QUORVEL_OK)
        return status;
    return body(*connection);
}

// Finds the sub-session registered for block with the given kind and runs body on it. When FindSub
// fails, its status is returned and body never runs. The local shared_ptr keeps the sub-session,
// and through it the connection, alive for the length of body.
template <typename F>
int WithSub(const QuorvelSession* block, Kind kind, F&& body) {
    std::shared_ptr<SubSession> sub;
    int status = Registry::Instance().FindSub(block, kind, &sub);
    if (status != QUORVEL_OK)
        return status;
    return body(*sub);
}

// Opens a server-side sub-session on an existing connection and binds it to the caller's block.
// The block is bound through AddSub only after the server has answered OK. The SubSession holds a
// shared_ptr to its connection, so the Connection outlives the handle's lookup for as long as the
// sub-session is registered.
int OpenSub(QuorvelConnection handle, QuorvelSession* block, Kind kind,
            UnaryMethod<pb::ConnectionRef, pb::SubSessionReply> method) {
    if (!block)
        return QUORVEL_INVALID_ARGUMENT;
    // The block is zeroed before the handle lookup, so every failure after the null check leaves
    // the caller's block cleared.
    std::memset(block->opaque, 0, sizeof block->opaque);
    std::shared_ptr<Connection> connection;
    int status = Registry::Instance().FindConnection(handle, &connection);
    if (status != QUORVEL_OK)
        return status;
    pb::SubSessionReply reply;
    status = Call(*connection, method, RefOf(*connection), &reply);
    if (status != QUORVEL_OK)
        return status;
    auto sub = std::make_shared<SubSession>();
    sub->connection = std::move(connection);
    // This id is what RefOf(SubSession) sends with every later call on the block.
    sub->serverId = reply.id();
    sub->kind = kind;
    Registry::Instance().AddSub(block, std::move(sub));
    return QUORVEL_OK;
}

// The block is released whatever the server answers: the caller is done with it.
int CloseSub(QuorvelSession* block, Kind kind, UnaryMethod<pb::SubSessionRef, pb::Status> method) {
    // TakeSub removes the block from the registry before the close RPC, so later lookups of it
    // fail even while the close is still in flight. The taken shared_ptr keeps the sub-session and
    // its connection alive until Call returns.
    std::shared_ptr<SubSession> sub;
    int status = Registry::Instance().TakeSub(block, kind, &sub);
    if (status != QUORVEL_OK)
        return status;
    pb::Status reply;
    return Call(*sub->connection, method, RefOf(*sub), &reply);
}

// For RPCs whose only argument is the sub-session reference and whose only answer is a status.
int SimpleSubCall(QuorvelSession* block, Kind kind,
                  UnaryMethod<pb::SubSessionRef, pb::Status> method) {
    return WithSub(block, kind, [&](SubSession& sub) {
        pb::Status reply;
        return Call(*sub.connection, method, RefOf(sub), &reply);
    });
}

// A text answer: the value (or NULL when the server has none) on success.
int HandOutText(int status, const pb::TextReply& reply, char** value) {
    // Memory is allocated only for a successful reply that carries a value. A failed call, or a
    // reply without a value, leaves *value as it was, and all three callers set it to null
    // beforehand.
    if (status == QUORVEL_OK && reply.has_value())
        *value = DupText(reply.value()).release();
    return status;
}

// Fetches a count for a sub-session of the given kind. A negative count from the server is turned
// into QUORVEL_FAILURE with *count untouched, so on success the caller only sees zero or more.
int CountOf(QuorvelSession* block, Kind kind, UnaryMethod<pb::SubSessionRef, pb::CountReply> method,
            int* count) {
    if (!count)
        return QUORVEL_INVALID_ARGUMENT;
    return WithSub(block, kind, [&](SubSession& sub) {
        pb::CountReply reply;
        int status = Call(*sub.connection, method, RefOf(sub), &reply);
        if (status != QUORVEL_OK)
            return status;
        if (reply.count() < 0)
            return QUORVEL_FAILURE;
        *count = reply.count();
        return QUORVEL_OK;
    });
}

// Shared by FT_open and FT_close: sends the path together with the file sub-session's reference
// and returns the server's status. The path is checked before the registry lookup, so a null path
// fails even for an unknown block.
int FileCall(QuorvelSession* block, const char* path,
             UnaryMethod<pb::FilePathRequest, pb::Status> method) {
    if (!path)
        return QUORVEL_INVALID_ARGUMENT;
    return WithSub(block, Kind::File, [&](SubSession& sub) {
        pb::FilePathRequest request;
        *request.mutable_session() = RefOf(sub);
        request.set_path(path);
        pb::Status reply;
        return Call(*sub.connection, method, request, &reply);
    });
}

// Copies each attribute of a job in the order the server sent them. has_value is kept beside the
// value, so an attribute sent without a value stays distinct from one whose value is an empty
// string.
std::vector<AttributeText> AttributesOf(const pb::JobEntry& job) {
    std::vector<AttributeText> attributes;
    attributes.reserve(job.attributes_size());
    for (const pb::Attribute& attribute : job.attributes()) {
        attributes.push_back({attribute.name(), attribute.has_value(), attribute.value()});
    }
    return attributes;
}

}  // namespace
}  // namespace quorvel

using namespace quorvel;

// --- quorvel_oxr -------------------------------------------------------------

extern "C" int OXRM_connect(const char* host, int timeout, int mode, void* connectionArea,
                            int /*reserved*/) {
    // Opens a local connection and binds it to a caller-owned area instead of handing back a
    // handle. mode goes to the server unchanged and timeout is in seconds. The connection is made
    // before the area is touched, so a failed connect leaves any connection the area already held
    // in place.
    return Guard([&] {
        if (!connectionArea)
            return QUORVEL_INVALID_ARGUMENT;
        pb::OxrmConnectRequest request;
        request.set_mode(mode);
        std::shared_ptr<Connection> connection;
        int status =
            Connect(host, timeout, true, kCallTimeoutMs, &Stub::OxrmConnect, request, &connection);
        if (status != QUORVEL_OK)
            return status;
        // An area reused without a disconnect: the connection it held ends here.
        std::vector<std::shared_ptr<SubSession>> subs;
        std::shared_ptr<Connection> previous =
            Registry::Instance().AddAreaConnection(connectionArea, std::move(connection), &subs);
        // These sub-sessions belong to the replaced connection that AddAreaConnection handed back,
        // not to the new one.
        AbortDownloads(subs);
        subs.clear();
        // The old connection's farewell is bounded by kUnloadTimeoutMs and its outcome is ignored.
        // OK is returned because the new connection is already registered.
        if (previous)
            Farewell(*previous, kUnloadTimeoutMs);
        return QUORVEL_OK;
    });
}

extern "C" int OXRM_connect2(const char* host, const char* appName, const char* appUser,
                             const char* appKey, int timeout, int mode, QuorvelConnection* c,
                             int /*reserved*/) {
    // *c is set to null first, so every failure after the null check leaves the caller holding a
    // null handle. A null app name, user or key is sent as an empty string. The connection is
    // non-local, so at unload Farewell ends it with InitDisconnect.
    return Guard([&] {
        if (!c)
            return QUORVEL_INVALID_ARGUMENT;
        *c = nullptr;
        pb::OxrmConnect2Request request;
        request.set_app_name(Text(appName));
        request.set_app_user(Text(appUser));
        request.set_app_key(Text(appKey));
        request.set_mode(mode);
        std::shared_ptr<Connection> connection;
        int status = Connect(host, timeout, false, kCallTimeoutMs, &Stub::OxrmConnect2, request,
                             &connection);
        if (status != QUORVEL_OK)
            return status;
        *c = Registry::Instance().AddConnection(std::move(connection));
        return QUORVEL_OK;
    });
}

extern "C" int OXRM_dictRead(QuorvelConnection c, const char* dictionary, const char* key,
                             char** value, int /*reserved*/) {
    return Guard([&] {
        // *value is cleared as soon as it is known to be writable, so even an INVALID_ARGUMENT for
        // dictionary or key leaves no stale pointer behind. A key with no value returns OK with
        // *value null.
        if (!value)
            return QUORVEL_INVALID_ARGUMENT;
        *value = nullptr;
        if (!dictionary || !key)
            return QUORVEL_INVALID_ARGUMENT;
        return WithConnection(c, [&](Connection& connection) {
            pb::DictReadRequest request;
            // This request carries the bare token rather than a ConnectionRef.
            request.set_token(connection.token());
            request.set_dictionary(dictionary);
            request.set_key(key);
            pb::TextReply reply;
            return HandOutText(Call(connection, &Stub::OxrmDictRead, request, &reply), reply,
                               value);
        });
    });
}

// --- INIT_ -------------------------------------------------------------------

extern "C" int INIT_connect(const char* host, const char* user, const char* password,
                            const char* domain, const char* /*locale*/, const char* transport,
                            int timeout, int /*retries*/, int /*sendTimeout*/, int receiveTimeout,
                            int /*flags*/, QuorvelConnection* c, int /*reserved*/) {
    // locale, retries, sendTimeout and flags are ignored. receiveTimeout goes through TimeoutMs
    // with kCallTimeoutMs and becomes the callTimeoutMs stored on the new connection, while
    // timeout bounds only the connect itself.
    return Guard([&] {
        if (!c)
            return QUORVEL_INVALID_ARGUMENT;
        *c = nullptr;
        // user is required. password, domain and transport may be null, and each is then sent as
        // an empty string.
        if (!user)
            return QUORVEL_INVALID_ARGUMENT;
        pb::InitConnectRequest request;
        request.set_user(user);
        request.set_password(Text(password));
        request.set_domain(Text(domain));
        request.set_transport(Text(transport));
        std::shared_ptr<Connection> connection;
        int status = Connect(host, timeout, false, TimeoutMs(receiveTimeout, kCallTimeoutMs),
                             &Stub::InitConnect, request, &connection);
        if (status != QUORVEL_OK)
            return status;
        *c = Registry::Instance().AddConnection(std::move(connection));
        return QUORVEL_OK;
    });
}

extern "C" int INIT_disconnect(QuorvelConnection c, int /*reserved*/) {
    // The handle is invalid afterwards even when the server's answer is a failure, because
    // Disconnect removes it from the registry first.
    return Guard([&] { return Disconnect(c, &Stub::InitDisconnect); });
}

extern "C" int INIT_disconnectFromServer(QuorvelConnection c, int /*reserved*/) {
    // Same as INIT_disconnect, but sends InitDisconnectFromServer, the RPC that Farewell uses for
    // local connections.
    return Guard([&] { return Disconnect(c, &Stub::InitDisconnectFromServer); });
}

// --- AUTH_ -------------------------------------------------------------------

extern "C" int AUTH_getAuthIDEx(QuorvelConnection c, const char* user, const char* domain,
                                int scope, int flags, int32_t* authId, int32_t* authKind,
                                int /*reserved*/) {
    return Guard([&] {
        // user and both outputs are required, while domain may be null. authId and authKind are
        // written only after a successful call; on any failure they keep whatever the caller put
        // there.
        if (!user || !authId || !authKind)
            return QUORVEL_INVALID_ARGUMENT;
        return WithConnection(c, [&](Connection& connection) {
            pb::AuthIdRequest request;
            request.set_token(connection.token());
            request.set_user(user);
            request.set_domain(Text(domain));
            request.set_scope(scope);
            request.set_flags(flags);
            pb::AuthIdReply reply;
            int status = Call(connection, &Stub::AuthGetAuthIdEx, request, &reply);
            if (status != QUORVEL_OK)
                return status;
            *authId = reply.auth_id();
            *authKind = reply.auth_kind();
            return QUORVEL_OK;
        });
    });
}

extern "C" int AUTH_verifyPasswordUTF8(QuorvelConnection c, int32_t authId, const char* password,
                                       int /*reserved*/) {
    return Guard([&] {
        // The outcome is the call's status alone, since the reply carries nothing the function
        // reads. A null password is sent as an empty one.
        return WithConnection(c, [&](Connection& connection) {
            pb::VerifyPasswordRequest request;
            request.set_token(connection.token());
            request.set_auth_id(authId);
            request.set_password(Text(password));
            pb::Status reply;
            return Call(connection, &Stub::AuthVerifyPassword, request, &reply);
        });
    });
}

extern "C" int AUTH_openSession(QuorvelConnection c, QuorvelSession* a, int /*reserved*/) {
    return Guard([&] { return OpenSub(c, a, Kind::Auth, &Stub::AuthOpenSession); });
}

extern "C" int AUTH_list(QuorvelSession* a, int32_t authId, int32_t authKind, const char* group,
                         int listKind, int flags, int* count, int /*reserved*/) {
    return Guard([&] {
        // group may be null and is then sent as empty. Only the number of entries comes back, and
        // it is written to *count after a successful call.
        if (!count)
            return QUORVEL_INVALID_ARGUMENT;
        return WithSub(a, Kind::Auth, [&](SubSession& sub) {
            pb::AuthListRequest request;
            *request.mutable_session() = RefOf(sub);
            request.set_auth_id(authId);
            request.set_auth_kind(authKind);
            request.set_group(Text(group));
            request.set_list_kind(listKind);
            request.set_flags(flags);
            pb::CountReply reply;
            int status = Call(*sub.connection, &Stub::AuthList, request, &reply);
            if (status != QUORVEL_OK)
                return status;
            *count = reply.count();
            return QUORVEL_OK;
        });
    });
}

extern "C" int AUTH_closeSession(QuorvelSession* a, int /*reserved*/) {
    return Guard([&] { return CloseSub(a, Kind::Auth, &Stub::AuthCloseSession); });
}

// --- JOBM_ -------------------------------------------------------------------

extern "C" int JOBM_openSession(QuorvelConnection c, QuorvelSession* j, int /*reserved*/) {
    return Guard([&] { return OpenSub(c, j, Kind::Job, &Stub::JobmOpenSession); });
}

extern "C" int JOBM_closeSession(QuorvelSession* j, int /*reserved*/) {
    return Guard([&] { return CloseSub(j, Kind::Job, &Stub::JobmCloseSession); });
}

extern "C" int JOBM_getNumJobs(QuorvelSession* j, int* count, int /*reserved*/) {
    return Guard([&] { return CountOf(j, Kind::Job, &Stub::JobmGetNumJobs, count); });
}

extern "C" int JOBM_getJobListWithSelectedAttributes(QuorvelSession* j, int first, int maxJobs,
                                                     char** jobIds,
                                                     const QuorvelAttributes* selection,
                                                     QuorvelAttributes*** sets, int* numJobs,
                                                     int /*reserved*/) {
    return Guard([&] {
        // On entry *numJobs is the number of caller buffers in jobIds, each needing kListIdSize
        // bytes; on return it is the number of jobs filled in. For example, with capacity 10 and
        // maxJobs 25, 10 jobs are requested. If the server sends 12, n is 10; if it sends 3, n is
        // 3 and *sets is a three-entry array. The caller frees the sets with
        // freeQuorvelAttributes.
        if (!sets || !numJobs)
            return QUORVEL_INVALID_ARGUMENT;
        *sets = nullptr;
        // capacity is read before *numJobs is cleared, because the same int serves as both input
        // and output.
        int capacity = *numJobs;
        *numJobs = 0;
        if (capacity < 0 || first < 0 || maxJobs < 0)
            return QUORVEL_INVALID_ARGUMENT;
        if (capacity > 0 && !jobIds)
            return QUORVEL_INVALID_ARGUMENT;
        // Every buffer is checked before any lookup or RPC, so a null entry fails with no side
        // effects.
        for (int i = 0; i < capacity; ++i) {
            if (!jobIds[i])
                return QUORVEL_INVALID_ARGUMENT;
        }
        // A null selection is allowed and sends no attribute names. A non-null one needs a
        // non-negative count and, when that count is non-zero, a names array.
        if (selection && (selection->count < 0 || (selection->count > 0 && !selection->names))) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        return WithSub(j, Kind::Job, [&](SubSession& sub) {
            // The server is asked for no more jobs than both maxJobs and the buffers supplied
            // allow.
            int wanted = std::min(maxJobs, capacity);
            pb::JobListRequest request;
            *request.mutable_session() = RefOf(sub);
            request.set_first(first);
            request.set_max_jobs(wanted);
            // A null name inside the selection is found only here, after the registry lookup but
            // still before the RPC.
            for (int i = 0; selection && i < selection->count; ++i) {
                if (!selection->names[i])
                    return QUORVEL_INVALID_ARGUMENT;
                request.add_selected_attributes(selection->names[i]);
            }
            pb::JobListReply reply;
            int status = Call(*sub.connection, &Stub::JobmGetJobList, request, &reply);
            if (status != QUORVEL_OK)
                return status;
            // A server answering with more jobs than asked gets only what fits.
            int n = std::min(reply.jobs_size(), wanted);
            // Every attribute set is built first and held by an owning pointer. If any allocation
            // here or for the array below fails, everything built so far is freed and the outputs
            // stay null and 0.
            std::vector<AttributesPtr> built(n);
            for (int i = 0; i < n; ++i) {
                const pb::JobEntry& job = reply.jobs(i);
                // A job sent without an attributes message gets a null entry in the array rather
                // than an empty set.
                if (job.has_attributes())
                    built[i] = NewAttributes(AttributesOf(job));
            }
            MallocPtr<QuorvelAttributes*> array;
            // When n is 0 no array is allocated, so *sets stays null even on success.
            if (n > 0) {
                array.reset(
                    static_cast<QuorvelAttributes**>(std::calloc(n, sizeof(QuorvelAttributes*))));
                if (!array)
                    throw std::bad_alloc();
            }
            // Ownership moves from built into the array, and the ids into the caller's buffers,
            // only after every allocation has succeeded.
            for (int i = 0; i < n; ++i) {
                CopyBounded(reply.jobs(i).job_id(), jobIds[i], kListIdSize);
                array.get()[i] = built[i].release();
            }
            *sets = array.release();
            *numJobs = n;
            return QUORVEL_OK;
        });
    });
}

extern "C" int JOBM_getJobAttribute(QuorvelSession* j, const char* jobId, const char* name,
                                    char** value, int /*reserved*/) {
    return Guard([&] {
        // A missing attribute returns OK with *value left null, as HandOutText does.
        if (!value)
            return QUORVEL_INVALID_ARGUMENT;
        *value = nullptr;
        if (!jobId || !name)
            return QUORVEL_INVALID_ARGUMENT;
        return WithSub(j, Kind::Job, [&](SubSession& sub) {
            pb::JobAttributeRequest request;
            *request.mutable_session() = RefOf(sub);
            request.set_job_id(jobId);
            request.set_name(name);
            pb::TextReply reply;
            return HandOutText(Call(*sub.connection, &Stub::JobmGetJobAttribute, request, &reply),
                               reply, value);
        });
    });
}

extern "C" int JOBM_setJobAttribute(QuorvelSession* j, const char* jobId, const char* name,
                                    const char* value, int /*reserved*/) {
    return Guard([&] {
        // All three strings are required, and value is sent exactly as given, including an empty
        // string.
        if (!jobId || !name || !value)
            return QUORVEL_INVALID_ARGUMENT;
        return WithSub(j, Kind::Job, [&](SubSession& sub) {
            pb::JobAttributeRequest request;
            *request.mutable_session() = RefOf(sub);
            request.set_job_id(jobId);
            request.set_name(name);
            request.set_value(value);
            pb::Status reply;
            return Call(*sub.connection, &Stub::JobmSetJobAttribute, request, &reply);
        });
    });
}

extern "C" int JOBM_performAction(QuorvelSession* j, const char* const* jobIds, int count,
                                  int action, int /*reserved*/) {
    return Guard([&] {
        // At least one id is required and every id must be non-null. All are checked before the
        // lookup and then sent together in one request with a single action code.
        if (!jobIds || count <= 0)
            return QUORVEL_INVALID_ARGUMENT;
        for (int i = 0; i < count; ++i) {
            if (!jobIds[i])
                return QUORVEL_INVALID_ARGUMENT;
        }
        return WithSub(j, Kind::Job, [&](SubSession& sub) {
            pb::JobActionRequest request;
            *request.mutable_session() = RefOf(sub);
            for (int i = 0; i < count; ++i)
                request.add_job_ids(jobIds[i]);
            request.set_action(action);
            pb::Status reply;
            return Call(*sub.connection, &Stub::JobmPerformAction, request, &reply);
        });
    });
}

// --- DL_ ---------------------------------------------------------------------

extern "C" int DL_openSession(QuorvelConnection c, const char* queue, const char* documentName,
                              const char* user, QuorvelSession* d, int /*reserved*/) {
    // Unlike OpenSub, a download sub-session is opened by starting a stream on the connection's
    // stub rather than by a unary RPC. It gets no server id, and the later DL_ calls work only
    // through sub.download.
    return Guard([&] {
        if (!d)
            return QUORVEL_INVALID_ARGUMENT;
        // The block is zeroed before the argument checks, so a call with a null queue or document
        // name still returns with the block cleared.
        std::memset(d->opaque, 0, sizeof d->opaque);
        if (!queue || !documentName)
            return QUORVEL_INVALID_ARGUMENT;
        return WithConnection(c, [&](Connection& connection) {
            pb::DownloadOpen open;
            open.set_token(connection.token());
            open.set_queue(queue);
            open.set_document_name(documentName);
            open.set_user(Text(user));
            auto sub = std::make_shared<SubSession>();
            sub->kind = Kind::Download;
            sub->download = std::make_unique<DownloadStream>();
            // When the open fails, sub and its stream are dropped at the end of the lambda and the
            // block stays zeroed.
            int status = sub->download->Open(connection.stub(), open);
            if (status != QUORVEL_OK)
                return status;
            // The registry is asked again for an owning pointer, because body is handed only a
            // reference to the Connection.
            std::shared_ptr<Connection> owner;
            Registry::Instance().FindConnection(c, &owner);
            if (!owner)
                return QUORVEL_NOT_CONNECTED;  // disconnected meanwhile
            sub->connection = std::move(owner);
            // Registration comes last, so the stream is already open by the time any
            // DL_writeBuffer can find the block.
            Registry::Instance().AddSub(d, std::move(sub));
            return QUORVEL_OK;
        });
    });
}

extern "C" int DL_writeBuffer(QuorvelSession* d, const void* bytes, int length, int /*reserved*/) {
    return Guard([&] {
        // A zero length is accepted with null bytes and reaches Write as an empty write.
        if (length < 0 || (length > 0 && !bytes))
            return QUORVEL_INVALID_ARGUMENT;
        return WithSub(d, Kind::Download, [&](SubSession& sub) {
            // The per-sub-session mutex serializes writes with one another and with the End call
            // in DL_cancel and DL_closeSession, which hold the same lock.
            std::lock_guard<std::mutex> lock(sub.mutex);
            return sub.download->Write(static_cast<const char*>(bytes),
                                       static_cast<size_t>(length));
        });
    });
}

extern "C" int DL_cancel(QuorvelSession* d, int /*reserved*/) {
    // TakeSub removes the block first, so no new write can find it, and the lock then waits for
    // any write already in progress. End gets false here and true in DL_closeSession; that flag is
    // the only difference between the two calls. The block is released whatever End returns.
    return Guard([&] {
        std::shared_ptr<SubSession> sub;
        int status = Registry::Instance().TakeSub(d, Kind::Download, &sub);
        if (status != QUORVEL_OK)
            return status;
        std::lock_guard<std::mutex> lock(sub->mutex);
        return sub->download->End(false);
    });
}

extern "C" int DL_getJobID(QuorvelSession* d, char* buffer, int /*reserved*/) {
    return Guard([&] {
        // buffer must hold QUORVEL_JOB_ID_SIZE bytes. It is emptied first, so an unknown block
        // returns an empty string. The id is read from the stream itself; no RPC is made.
        if (!buffer)
            return QUORVEL_INVALID_ARGUMENT;
        buffer[0] = '\0';
        return WithSub(d, Kind::Download, [&](SubSession& sub) {
            CopyBounded(sub.download->jobId(), buffer, QUORVEL_JOB_ID_SIZE);
            return QUORVEL_OK;
        });
    });
}

extern "C" int DL_closeSession(QuorvelSession* d, int /*reserved*/) {
    // As in DL_cancel, the block leaves the registry before End runs under the lock, and it stays
    // released whatever End returns.
    return Guard([&] {
        std::shared_ptr<SubSession> sub;
        int status = Registry::Instance().TakeSub(d, Kind::Download, &sub);
        if (status != QUORVEL_OK)
            return status;
        std::lock_guard<std::mutex> lock(sub->mutex);
        return sub->download->End(true);
    });
}

// --- SERVER_, DEV_ -------------------------------------------------------------

extern "C" int SERVER_getInfo(QuorvelConnection c, QuorvelServerInfo** info, int /*reserved*/) {
    return Guard([&] {
        // On success the four strings and the struct come back as one allocation from
        // NewInfoBlock, with member pointers and reply values paired by position. That is why
        // SERVER_freeInfo releases it with a single free.
        if (!info)
            return QUORVEL_INVALID_ARGUMENT;
        *info = nullptr;
        return WithConnection(c, [&](Connection& connection) {
            pb::ServerInfoReply reply;
            int status = Call(connection, &Stub::ServerGetInfo, RefOf(connection), &reply);
            if (status != QUORVEL_OK)
                return status;
            *info = NewInfoBlock<QuorvelServerInfo>(
                        {&QuorvelServerInfo::serverName, &QuorvelServerInfo::systemName,
                         &QuorvelServerInfo::serverVersion, &QuorvelServerInfo::hostName},
                        {reply.server_name(), reply.system_name(), reply.server_version(),
                         reply.host_name()})
                        .release();
            return QUORVEL_OK;
        });
    });
}

// The info is one block of the library's own; it is released whatever c is.
extern "C" int SERVER_freeInfo(QuorvelConnection, QuorvelServerInfo* info, int /*reserved*/) {
    // free accepts null, so a null info also returns OK.
    std::free(info);
    return QUORVEL_OK;
}

extern "C" int SERVER_restart(QuorvelConnection c, int /*reserved*/) {
    // The result is the server's status for the request, and the handle stays registered
    // afterwards either way.
    return Guard([&] {
        return WithConnection(c, [&](Connection& connection) {
            pb::Status reply;
            return Call(connection, &Stub::ServerRestart, RefOf(connection), &reply);
        });
    });
}

extern "C" int SERVER_reboot(QuorvelConnection c, int /*reserved*/) {
    // Same shape as SERVER_restart, but sends ServerReboot.
    return Guard([&] {
        return WithConnection(c, [&](Connection& connection) {
            pb::Status reply;
            return Call(connection, &Stub::ServerReboot, RefOf(connection), &reply);
        });
    });
}

extern "C" int DEV_getInfo(QuorvelConnection c, int device, QuorvelDeviceInfo** dev,
                           int /*reserved*/) {
    // device is passed through unchecked. *dev is null on every failure and holds one block on
    // success.
    return Guard([&] {
        if (!dev)
            return QUORVEL_INVALID_ARGUMENT;
        *dev = nullptr;
        return WithConnection(c, [&](Connection& connection) {
            pb::DeviceInfoRequest request;
            request.set_token(connection.token());
            request.set_device(device);
            pb::DeviceInfoReply reply;
            int status = Call(connection, &Stub::DevGetInfo, request, &reply);
            if (status != QUORVEL_OK)
                return status;
            MallocPtr<QuorvelDeviceInfo> block = NewInfoBlock<QuorvelDeviceInfo>(
                {&QuorvelDeviceInfo::vendor, &QuorvelDeviceInfo::model,
                 &QuorvelDeviceInfo::serialNumber, &QuorvelDeviceInfo::firmware,
                 &QuorvelDeviceInfo::location, &QuorvelDeviceInfo::deviceName},
                {reply.vendor(), reply.model(), reply.serial_number(), reply.firmware(),
                 reply.location(), reply.device_name()});
            // deviceIndex is not a text field, so it is set on the block after NewInfoBlock has
            // filled the six strings.
            block->deviceIndex = reply.device_index();
            *dev = block.release();
            return QUORVEL_OK;
        });
    });
}

extern "C" int DEV_freeInfo(QuorvelConnection, QuorvelDeviceInfo* dev, int /*reserved*/) {
    // Released with a single free, because the info arrived as one block; a null dev is accepted.
    std::free(dev);
    return QUORVEL_OK;
}

// --- ATTR_ -------------------------------------------------------------------

extern "C" int ATTR_openSession(QuorvelConnection c, QuorvelSession* t, int /*reserved*/) {
    return Guard([&] { return OpenSub(c, t, Kind::Attr, &Stub::AttrOpenSession); });
}

extern "C" int ATTR_getDefault(QuorvelSession* t, int scope, const char* name, char** value,
                               int /*reserved*/) {
    // scope is passed through unchecked. A name with no default returns OK with *value left null.
    return Guard([&] {
        if (!value)
            return QUORVEL_INVALID_ARGUMENT;
        *value = nullptr;
        if (!name)
            return QUORVEL_INVALID_ARGUMENT;
        return WithSub(t, Kind::Attr, [&](SubSession& sub) {
            pb::AttrGetRequest request;
            *request.mutable_session() = RefOf(sub);
            request.set_scope(scope);
            request.set_name(name);
            pb::TextReply reply;
            return HandOutText(Call(*sub.connection, &Stub::AttrGetDefault, request, &reply), reply,
                               value);
        });
    });
}

extern "C" int ATTR_closeSession(QuorvelSession* t, int /*reserved*/) {
    return Guard([&] { return CloseSub(t, Kind::Attr, &Stub::AttrCloseSession); });
}

// --- FT_ ---------------------------------------------------------------------

extern "C" int FT_openSession(QuorvelConnection c, QuorvelSession* f, int /*reserved*/) {
    return Guard([&] { return OpenSub(c, f, Kind::File, &Stub::FtOpenSession); });
}

extern "C" int FT_fileExists(QuorvelSession* f, const char* path, unsigned char* exists,
                             int /*reserved*/) {
    // *exists is 0 on every failure, and on success it is 1 or 0 as the server says.
    return Guard([&] {
        if (!exists)
            return QUORVEL_INVALID_ARGUMENT;
        *exists = 0;
        if (!path)
            return QUORVEL_INVALID_ARGUMENT;
        return WithSub(f, Kind::File, [&](SubSession& sub) {
            pb::FilePathRequest request;
            *request.mutable_session() = RefOf(sub);
            request.set_path(path);
            pb::FileExistsReply reply;
            int status = Call(*sub.connection, &Stub::FtFileExists, request, &reply);
            if (status == QUORVEL_OK)
                *exists = reply.exists() ? 1 : 0;
            return status;
        });
    });
}

extern "C" int FT_getFileLength(QuorvelSession* f, const char* path, int* length,
                                int /*reserved*/) {
    return Guard([&] {
        // Unlike FT_fileExists, this leaves *length untouched on every failure.
        if (!length || !path)
            return QUORVEL_INVALID_ARGUMENT;
        return WithSub(f, Kind::File, [&](SubSession& sub) {
            pb::FilePathRequest request;
            *request.mutable_session() = RefOf(sub);
            request.set_path(path);
            pb::FileLengthReply reply;
            int status = Call(*sub.connection, &Stub::FtGetFileLength, request, &reply);
            if (status != QUORVEL_OK)
                return status;
            // A length an int cannot hold cannot be read through FT_read either.
            if (reply.length() < 0 || reply.length() > INT_MAX)
                return QUORVEL_FAILURE;
            *length = static_cast<int>(reply.length());
            return QUORVEL_OK;
        });
    });
}

extern "C" int FT_open(QuorvelSession* f, const char* path, int /*reserved*/) {
    // The path is required even before the block is looked up; see FileCall.
    return Guard([&] { return FileCall(f, path, &Stub::FtOpen); });
}

extern "C" int FT_read(QuorvelSession* f, const char* path, char* buffer, int offset, int* length,
                       int /*reserved*/) {
    // Reads up to *length bytes starting at offset into buffer, one FtRead per chunk of at most
    // kFileChunkBytes, and stops at the first short chunk. With C as kFileChunkBytes and a
    // capacity of 2C+5, the requests ask for C, C and then 5 bytes. If the second reply holds only
    // 100 bytes, done becomes C+100 and the loop ends.
    return Guard([&] {
        if (!length)
            return QUORVEL_INVALID_ARGUMENT;
        // capacity is read before *length is cleared, because the same int is both input and
        // output.
        int capacity = *length;
        *length = 0;
        // A capacity of 0 needs no buffer and returns OK having made no FtRead call.
        if (!path || capacity < 0 || offset < 0 || (capacity > 0 && !buffer)) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        return WithSub(f, Kind::File, [&](SubSession& sub) {
            int done = 0;
            pb::FileReadRequest request;
            *request.mutable_session() = RefOf(sub);
            request.set_path(path);
            while (done < capacity) {
                int asked = std::min(capacity - done, kFileChunkBytes);
                // offset is widened to 64 bits before done is added, so the sum of two ints cannot
                // overflow.
                request.set_offset(static_cast<int64_t>(offset) + done);
                request.set_max_length(asked);
                pb::FileReadReply reply;
                int status = Call(*sub.connection, &Stub::FtRead, request, &reply);
                // A failed chunk discards the bytes already copied: *length stays 0 even though
                // buffer may already be partly written.
                if (status != QUORVEL_OK)
                    return status;
                // More than asked would overrun the caller's buffer.
                if (reply.data().size() > static_cast<size_t>(asked))
                    return QUORVEL_FAILURE;
                std::memcpy(buffer + done, reply.data().data(), reply.data().size());
                done += static_cast<int>(reply.data().size());
                // A short reply, including an empty one, ends the loop. Without this check, a
                // server returning nothing would be asked again without end, since done would
                // never grow.
                if (reply.data().size() < static_cast<size_t>(asked))
                    break;  // end of file
            }
            *length = done;
            return QUORVEL_OK;
        });
    });
}

extern "C" int FT_close(QuorvelSession* f, const char* path, int /*reserved*/) {
    // The path is required here just as in FT_open; see FileCall.
    return Guard([&] { return FileCall(f, path, &Stub::FtClose); });
}

extern "C" int FT_closeSession(QuorvelSession* f, int /*reserved*/) {
    return Guard([&] { return CloseSub(f, Kind::File, &Stub::FtCloseSession); });
}

// --- LP_ ---------------------------------------------------------------------

extern "C" int LP_openSession(QuorvelConnection c, QuorvelSession* l, int /*reserved*/) {
    return Guard([&] { return OpenSub(c, l, Kind::Printer, &Stub::LpOpenSession); });
}

extern "C" int LP_enableHiddenLogicalPrinters(QuorvelSession* l, int /*reserved*/) {
    // A single status-only RPC on the printer sub-session; see SimpleSubCall.
    return Guard(
        [&] { return SimpleSubCall(l, Kind::Printer, &Stub::LpEnableHiddenLogicalPrinters); });
}

extern "C" int LP_getNumLogicalPrinters(QuorvelSession* l, int* count, int /*reserved*/) {
    return Guard([&] { return CountOf(l, Kind::Printer, &Stub::LpGetNumLogicalPrinters, count); });
}

extern "C" int LP_getLogicalPrinterNameList(QuorvelSession* l, char*** names, int* count,
                                            int /*reserved*/) {
    return Guard([&] {
        // Both outputs are cleared first, so they stay null and 0 on every failure after the null
        // check. On success the caller owns the block holding the names.
        if (!names || !count)
            return QUORVEL_INVALID_ARGUMENT;
        *names = nullptr;
        *count = 0;
        return WithSub(l, Kind::Printer, [&](SubSession& sub) {
            pb::PrinterNamesReply reply;
            int status =
                Call(*sub.connection, &Stub::LpGetLogicalPrinterNameList, RefOf(sub), &reply);
            if (status != QUORVEL_OK)
                return status;
            // NewNameBlock is handed a std::vector, so the repeated field is copied out of the
            // reply first.
            std::vector<std::string> list(reply.names().begin(), reply.names().end());
            *names = NewNameBlock(list).release();
            *count = static_cast<int>(list.size());
            return QUORVEL_OK;
        });
    });
}

extern "C" int LP_closeSession(QuorvelSession* l, int /*reserved*/) {
    return Guard([&] { return CloseSub(l, Kind::Printer, &Stub::LpCloseSession); });
}

// --- shutdown ----------------------------------------------------------------

extern "C" void quorvel_unload(void) {
    // Empties the registry in one TakeAll and then tears everything down outside it. Downloads are
    // aborted first, each connection then gets a farewell of at most kUnloadTimeoutMs, and the
    // connections are dropped. The background poller is destroyed only after all of that. Guard's
    // status is discarded because the function returns nothing.
    Guard([] {
        std::vector<std::shared_ptr<Connection>> connections;
        std::vector<std::shared_ptr<SubSession>> subs;
        std::unique_ptr<BackgroundPoller> poller;
        Registry::Instance().TakeAll(&connections, &subs, &poller);
        AbortDownloads(subs);
        subs.clear();
        // Each farewell's failure is ignored, so one unreachable server cannot stop the others
        // from being told.
        for (const auto& connection : connections)
            Farewell(*connection, kUnloadTimeoutMs);
        connections.clear();
        poller.reset();
        return QUORVEL_OK;
    });
}
