// OXRM_ (quorvel_oxr): the local and the keyed connect, the system dictionary.

#include "quorvel/api_internal.h"

using namespace quorvel;

extern "C" int OXRM_connect(const char* host, int timeout, int mode, void* connectionArea,
                            int /*reserved*/) {
    return Guard([&] {
        if (!connectionArea) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        pb::OxrmConnectRequest request;
        request.set_mode(mode);
        std::shared_ptr<Connection> connection;
        int status = Connect(host, timeout, /*local=*/true, kCallTimeoutMs, &Stub::OxrmConnect,
                             request, &connection);
        if (status != QUORVEL_OK) {
            return status;
        }
        // An area reused without a disconnect: the connection it held ends here.
        std::vector<std::shared_ptr<SubSession>> subs;
        std::shared_ptr<Connection> previous =
            Registry::Instance().AddAreaConnection(connectionArea, std::move(connection), &subs);
        AbortDownloads(subs);
        subs.clear();
        if (previous) {
            Farewell(*previous, kUnloadTimeoutMs);
        }
        return QUORVEL_OK;
    });
}

extern "C" int OXRM_connect2(const char* host, const char* appName, const char* appUser,
                             const char* appKey, int timeout, int mode, QuorvelConnection* c,
                             int /*reserved*/) {
    return Guard([&] {
        if (!c) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        *c = nullptr;
        pb::OxrmConnect2Request request;
        request.set_app_name(Text(appName));
        request.set_app_user(Text(appUser));
        request.set_app_key(Text(appKey));
        request.set_mode(mode);
        std::shared_ptr<Connection> connection;
        int status = Connect(host, timeout, /*local=*/false, kCallTimeoutMs, &Stub::OxrmConnect2,
                             request, &connection);
        if (status != QUORVEL_OK) {
            return status;
        }
        *c = Registry::Instance().AddConnection(std::move(connection));
        return QUORVEL_OK;
    });
}

extern "C" int OXRM_dictRead(QuorvelConnection c, const char* dictionary, const char* key,
                             char** value, int /*reserved*/) {
    return Guard([&] {
        if (!value) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        *value = nullptr;
        if (!dictionary || !key) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        return WithConnection(c, [&](Connection& connection) {
            pb::DictReadRequest request;
            request.set_token(connection.token());
            request.set_dictionary(dictionary);
            request.set_key(key);
            pb::TextReply reply;
            return HandOutText(Call(connection, &Stub::OxrmDictRead, request, &reply), reply,
                               value);
        });
    });
}
