// ATTR_: attribute defaults.

#include "quorvel/api_internal.h"

using namespace quorvel;

extern "C" int ATTR_openSession(QuorvelConnection c, QuorvelSession* t, int /*reserved*/) {
    return Guard([&] { return OpenSub(c, t, Kind::Attr, &Stub::AttrOpenSession); });
}

extern "C" int ATTR_getDefault(QuorvelSession* t, int scope, const char* name, char** value,
                               int /*reserved*/) {
    return Guard([&] {
        // A null value pointer is refused before anything is written; once it is known to be
        // valid, *value is cleared first so every later failure leaves the caller a NULL rather
        // than stale memory.
        if (!value) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        *value = nullptr;
        if (!name) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        return WithSub(t, Kind::Attr, [&](SubSession& sub) {
            pb::AttrGetRequest request;
            *request.mutable_session() = RefOf(sub);
            request.set_scope(scope);
            request.set_name(name);
            pb::TextReply reply;
            // On success with no value on the server, *value stays the NULL set above; a value
            // over kMaxTextBytes fails the call instead.
            return HandOutText(Call(*sub.connection, &Stub::AttrGetDefault, request, &reply), reply,
                               value);
        });
    });
}

extern "C" int ATTR_closeSession(QuorvelSession* t, int /*reserved*/) {
    return Guard([&] { return CloseSub(t, Kind::Attr, &Stub::AttrCloseSession); });
}
