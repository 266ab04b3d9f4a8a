// INIT_: connecting with a user and password, disconnecting; quorvel_unload.

#include "quorvel/api_internal.h"

using namespace quorvel;

// Of the tuning arguments only timeout, which bounds the connect, and receiveTimeout, which
// becomes the per-call timeout, are used; the others are accepted and ignored.
extern "C" int INIT_connect(const char* host, const char* user, const char* password,
                            const char* domain, const char* /*locale*/, const char* transport,
                            int timeout, int /*retries*/, int /*sendTimeout*/, int receiveTimeout,
                            int /*flags*/, QuorvelConnection* c, int /*reserved*/) {
    return Guard([&] {
        if (!c) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        *c = nullptr;
        if (!user) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        pb::InitConnectRequest request;
        request.set_user(user);
        request.set_password(Text(password));
        request.set_domain(Text(domain));
        request.set_transport(Text(transport));
        std::shared_ptr<Connection> connection;
        // local=false makes Farewell end this connection with InitDisconnect when the library is
        // unloaded.
        int status =
            Connect(host, timeout, /*local=*/false, TimeoutMs(receiveTimeout, kCallTimeoutMs),
                    &Stub::InitConnect, request, &connection);
        if (status != QUORVEL_OK) {
            return status;
        }
        *c = Registry::Instance().AddConnection(std::move(connection));
        return QUORVEL_OK;
    });
}

extern "C" int INIT_disconnect(QuorvelConnection c, int /*reserved*/) {
    return Guard([&] { return Disconnect(c, &Stub::InitDisconnect); });
}

extern "C" int INIT_disconnectFromServer(QuorvelConnection c, int /*reserved*/) {
    return Guard([&] { return Disconnect(c, &Stub::InitDisconnectFromServer); });
}

extern "C" void quorvel_unload(void) {
    Guard([] {
        std::vector<std::shared_ptr<Connection>> connections;
        std::vector<std::shared_ptr<SubSession>> subs;
        std::unique_ptr<BackgroundPoller> poller;
        // Everything is taken from the registry first, so the work below runs outside it;
        // downloads are aborted, each connection then gets a farewell bounded by kUnloadTimeoutMs,
        // and the poller is destroyed last.
        Registry::Instance().TakeAll(&connections, &subs, &poller);
        AbortDownloads(subs);
        subs.clear();
        for (const auto& connection : connections) {
            Farewell(*connection, kUnloadTimeoutMs);
        }
        connections.clear();
        poller.reset();
        return QUORVEL_OK;
    });
}
