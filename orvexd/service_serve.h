// How the service runs one call: Service::Serve and the look-ups of the
// connection or sub-session a call names. Only the service's own sources
// include this.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

#include "orvexd/service.h"

namespace orvexd {

// What the journal needs to know of the call the current thread serves: its
// peer address, and whether it came on a connection that logged on. Set by
// each handler (CallScope) and by ConnectionOf; "" in process.
struct CallState {
    std::string peerHost;
    bool loggedOn = false;
    bool journalAlways = false;  // a checked logon: already slowed by the throttle
};
CallState& CurrentCall();

// For the length of one handler.
class CallScope {
public:
    explicit CallScope(const grpc::ServerContext* ctx);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
};

inline bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

inline bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

inline bool HasControl(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// The user an authentication id names, or -1.
inline int UserIndex(int32_t authId, size_t users) {
    return authId >= 1 && size_t(authId) <= users ? authId - 1 : -1;
}

inline bool AnyTooLong(std::initializer_list<const std::string*> texts) {
    return std::any_of(texts.begin(), texts.end(),
                       [](const std::string* t) { return t->size() > kMaxTextBytes; });
}

template <typename Body>
StatusCode Service::Serve(const char* call, nlohmann::json args, bool tooLong, Body&& body) {
    StatusCode status = StatusCode::kOk;
    CurrentCall().loggedOn = false;
    CurrentCall().journalAlways = false;
    if (tooLong) {
        status = StatusCode::kInvalidArgument;
        args = nlohmann::json::object();
    } else if (auto forced = ForcedStatus(call, args)) {
        status = *forced;
        args["fault"] = true;
    } else {
        std::lock_guard lock(mutex_);
        try {
            status = body(args);
        } catch (const std::exception&) {
            status = StatusCode::kFailure;
        }
    }
    // A caller without an open connection gets nothing of theirs journalled.
    if (status == StatusCode::kNotConnected) {
        args = nlohmann::json::object();
    }
    args["call"] = call;
    args["status"] = ::orvex::protocol::ToWire(status);
    const CallState& state = CurrentCall();
    if (status != StatusCode::kOk && !state.loggedOn && !state.journalAlways) {
        RecordRefused(std::move(args), state.peerHost);
    } else {
        Record(std::move(args));
    }
    return status;
}

template <typename Body>
StatusCode Service::Serve(const char* call, nlohmann::json args,
                          std::initializer_list<const std::string*> texts, Body&& body) {
    return Serve(call, std::move(args), AnyTooLong(texts), std::forward<Body>(body));
}

template <typename Body>
StatusCode Service::ServeConnection(const char* call, nlohmann::json args, const std::string& token,
                                    std::initializer_list<const std::string*> texts, Body&& body) {
    bool tooLong = token.size() > kMaxTextBytes || AnyTooLong(texts);
    return Serve(call, std::move(args), tooLong, [&](nlohmann::json& out) {
        Connection* c = nullptr;
        StatusCode status = ConnectionOf(token, &c);
        if (status == StatusCode::kOk) {
            status = Authorize(call, *c);
        }
        if (status != StatusCode::kOk) {
            return status;
        }
        return body(*c, out);
    });
}

template <typename Body>
StatusCode Service::ServeSession(const char* call, nlohmann::json args,
                                 const pb::SubSessionRef& ref, Kind kind,
                                 std::initializer_list<const std::string*> texts, Body&& body) {
    bool tooLong = ref.token().size() > kMaxTextBytes || AnyTooLong(texts);
    return Serve(call, std::move(args), tooLong, [&](nlohmann::json& out) {
        SubSession* s = nullptr;
        Connection* c = nullptr;
        StatusCode status = SessionOf(ref, kind, &s, &c);
        if (status == StatusCode::kOk) {
            status = Authorize(call, *c);
        }
        if (status != StatusCode::kOk) {
            return status;
        }
        return body(*s, *c, out);
    });
}

}  // namespace orvexd
