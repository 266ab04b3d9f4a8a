// AUTH_: authentication ids, passwords and group membership.

#include "quorvel/api_internal.h"

using namespace quorvel;

extern "C" int AUTH_getAuthIDEx(QuorvelConnection c, const char* user, const char* domain,
                                int scope, int flags, int32_t* authId, int32_t* authKind,
                                int /*reserved*/) {
    return Guard([&] {
        // domain may be null (Text sends it as an empty string), but user and both outputs are
        // required.
        if (!user || !authId || !authKind) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        return WithConnection(c, [&](Connection& connection) {
            pb::AuthIdRequest request;
            request.set_token(connection.token());
            request.set_user(user);
            request.set_domain(Text(domain));
            request.set_scope(scope);
            request.set_flags(flags);
            pb::AuthIdReply reply;
            // The outputs are written only on success; on a failing status authId and authKind
            // keep whatever the caller had in them.
            int status = Call(connection, &Stub::AuthGetAuthIdEx, request, &reply);
            if (status != QUORVEL_OK) {
                return status;
            }
            *authId = reply.auth_id();
            *authKind = reply.auth_kind();
            return QUORVEL_OK;
        });
    });
}

// Neither argument is checked here: a null password is sent as an empty string, and whether it
// matches is the server's answer, returned as this call's status.
extern "C" int AUTH_verifyPasswordUTF8(QuorvelConnection c, int32_t authId, const char* password,
                                       int /*reserved*/) {
    return Guard([&] {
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

// The block must come from AUTH_openSession, since WithSub looks it up as Kind::Auth and otherwise
// answers the registry's status.
extern "C" int AUTH_list(QuorvelSession* a, int32_t authId, int32_t authKind, const char* group,
                         int listKind, int flags, int* count, int /*reserved*/) {
    return Guard([&] {
        if (!count) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        return WithSub(a, Kind::Auth, [&](SubSession& sub) {
            pb::AuthListRequest request;
            *request.mutable_session() = RefOf(sub);
            request.set_auth_id(authId);
            request.set_auth_kind(authKind);
            request.set_group(Text(group));
            request.set_list_kind(listKind);
            request.set_flags(flags);
            pb::CountReply reply;
            // The count is copied exactly as the server sent it, and only when the call succeeds;
            // on failure *count keeps its previous value.
            int status = Call(*sub.connection, &Stub::AuthList, request, &reply);
            if (status != QUORVEL_OK) {
                return status;
            }
            *count = reply.count();
            return QUORVEL_OK;
        });
    });
}

// The block leaves the registry whatever the server answers, so it cannot be used again even when
// this returns an error.
extern "C" int AUTH_closeSession(QuorvelSession* a, int /*reserved*/) {
    return Guard([&] { return CloseSub(a, Kind::Auth, &Stub::AuthCloseSession); });
}
