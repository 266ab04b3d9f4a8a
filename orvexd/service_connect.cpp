// Connects, disconnects, authentication, restart and reboot.
#include <algorithm>
#include <cstdio>

#include "orvexd/service.h"
#include "orvexd/service_serve.h"
#include "platform/clock.h"

namespace orvexd {
using nlohmann::json;

namespace {

// AUTH_getAuthIDEx's kind for a user of the server's own list.
constexpr int32_t kAuthKindUser = 1;

}  // namespace

grpc::Status Service::OxrmConnect(grpc::ServerContext* ctx, const pb::OxrmConnectRequest* req,
                                  pb::ConnectReply* rep) {
    // The reply's status field carries every outcome, and the gRPC status is OK even on refusal.
    // The protocol version is set before Serve runs, so a refused client still learns which
    // version the server speaks.
    const CallScope scope(ctx);
    std::string peer = ctx->peer();
    json args = {{"mode", req->mode()}, {"peer", peer}};
    std::string token;
    rep->set_protocol_version(pb::VERSION_CURRENT);
    // No texts are bounded here: the mode and the gRPC peer text are the only arguments, and both
    // go into the journal record.
    StatusCode status = Serve("OXRM_connect", args, {}, [&](json&) {
        // The version gate runs before the loopback check, so a remote peer with a wrong version
        // gets the gate's code rather than kAccessDenied.
        StatusCode gate = ConnectGate(req->protocol_version());
        if (gate != StatusCode::kOk) {
            return gate;
        }
        if (!IsLoopbackPeer(peer)) {
            return StatusCode::kAccessDenied;
        }
        // A loopback connection is marked local and logged on with no user (-1), so it never
        // counts among connections without logon.
        return NewConnection(/*local=*/true, /*user=*/-1, /*loggedOn=*/true, peer, &token);
    });
    rep->set_status(ToWire(status));
    // The token is set only on kOk; a refused or faulted connect leaves it empty in the reply.
    if (status == StatusCode::kOk) {
        rep->set_token(token);
    }
    return grpc::Status::OK;
}

grpc::Status Service::OxrmConnect2(grpc::ServerContext* ctx, const pb::OxrmConnect2Request* req,
                                   pb::ConnectReply* rep) {
    const CallScope scope(ctx);
    std::string peer = ctx->peer();
    // The application key is bounded through the texts list but left out of args, so the journal
    // never holds it.
    json args = {{"appName", req->app_name()}, {"appUser", req->app_user()}, {"mode", req->mode()}};
    std::string token;
    rep->set_protocol_version(pb::VERSION_CURRENT);
    StatusCode status = Serve("OXRM_connect2", args,
                              {&req->app_name(), &req->app_user(), &req->app_key()}, [&](json&) {
                                  StatusCode gate = ConnectGate(req->protocol_version());
                                  if (gate != StatusCode::kOk) {
                                      return gate;
                                  }
                                  if (req->app_key() != profile_.applicationKey) {
                                      return StatusCode::kAccessDenied;
                                  }
                                  // The key only lets the client in. The connection stays not
                                  // logged on until AuthVerifyPassword succeeds on it, and until
                                  // then it falls under the smaller limits for connections and
                                  // sub-sessions without logon.
                                  return NewConnection(/*local=*/false, /*user=*/-1,
                                                       /*loggedOn=*/false, peer, &token);
                              });
    rep->set_status(ToWire(status));
    if (status == StatusCode::kOk) {
        rep->set_token(token);
    }
    return grpc::Status::OK;
}

grpc::Status Service::InitConnect(grpc::ServerContext* ctx, const pb::InitConnectRequest* req,
                                  pb::ConnectReply* rep) {
    const CallScope scope(ctx);
    std::string peer = ctx->peer();
    json args = {{"user", req->user()}, {"domain", req->domain()}, {"transport", req->transport()}};
    std::string token;
    rep->set_protocol_version(pb::VERSION_CURRENT);
    // The throttle wait runs before Serve because WaitForLogon takes mutex_ and may sleep, while
    // Serve runs its body under that same lock. Overlong names skip it, since Serve refuses them
    // with kInvalidArgument and they should leave no failure entry. Only an attempt that would
    // wait longer than kMaxLogonWaitMs comes back throttled.
    const bool throttled = profile_.userAuthentication && req->user().size() <= kMaxTextBytes &&
                           !WaitForLogon(req->user(), PeerHost(peer));
    if (throttled) {
        // The journal record shows that this attempt was refused without its password being
        // checked.
        args["throttled"] = true;
    }
    StatusCode status = Serve(
        "INIT_connect", args, {&req->user(), &req->password(), &req->domain(), &req->transport()},
        [&](json&) {
            StatusCode gate = ConnectGate(req->protocol_version());
            if (gate != StatusCode::kOk) {
                return gate;
            }
            // With authentication off, any user name and password open a logged-on connection with
            // no user index.
            if (!profile_.userAuthentication) {
                return NewConnection(/*local=*/false, /*user=*/-1, /*loggedOn=*/true, peer, &token);
            }
            if (throttled) {
                return StatusCode::kAccessDenied;
            }
            // The first user whose name matches and whose domain matches is used. An empty profile
            // domain matches any domain, and a non-empty one is compared without case.
            for (size_t i = 0; i < profile_.users.size(); ++i) {
                const User& u = profile_.users[i];
                if (u.name != req->user()) {
                    continue;
                }
                if (!u.domain.empty() && !EqualNoCase(u.domain, req->domain())) {
                    continue;
                }
                if (u.password != req->password()) {
                    // A wrong password ends the search at once, even if a later user has the same
                    // name. Only known names with wrong passwords count toward the throttle; an
                    // unknown name is denied without a note.
                    NoteLogon(u.name, PeerHost(peer), /*ok=*/false);
                    return StatusCode::kAccessDenied;
                }
                NoteLogon(u.name, PeerHost(peer), /*ok=*/true);
                // The profile index i becomes the connection's user, so later calls on it run as
                // that user.
                return NewConnection(/*local=*/false, int(i), /*loggedOn=*/true, peer, &token);
            }
            return StatusCode::kAccessDenied;
        });
    rep->set_status(ToWire(status));
    if (status == StatusCode::kOk) {
        rep->set_token(token);
    }
    return grpc::Status::OK;
}

// Runs under mutex_, from the body of ServeConnection, which has already checked that the token
// names an open connection. It always answers kOk.
StatusCode Service::EndConnection(const std::string& token) {
    // Sub-sessions name their connection; with at most 64 each this is cheap
    // enough for the rare disconnect.
    std::erase_if(sessions_, [&](const auto& s) { return s.second.token == token; });
    connections_.erase(token);
    return StatusCode::kOk;
}

grpc::Status Service::InitDisconnect(grpc::ServerContext* ctx, const pb::ConnectionRef* req,
                                     pb::Status* rep) {
    const CallScope scope(ctx);
    // Both disconnect calls end the caller's own connection. They differ only in the call name,
    // which picks the journal name and the kCallAccess entry checked by Authorize.
    rep->set_status(
        ToWire(ServeConnection("INIT_disconnect", json::object(), req->token(), {},
                               [&](Connection&, json&) { return EndConnection(req->token()); })));
    return grpc::Status::OK;
}

grpc::Status Service::InitDisconnectFromServer(grpc::ServerContext* ctx,
                                               const pb::ConnectionRef* req, pb::Status* rep) {
    const CallScope scope(ctx);
    rep->set_status(
        ToWire(ServeConnection("INIT_disconnectFromServer", json::object(), req->token(), {},
                               [&](Connection&, json&) { return EndConnection(req->token()); })));
    return grpc::Status::OK;
}

// Authentication ----------------------------------------------------------------

grpc::Status Service::AuthGetAuthIdEx(grpc::ServerContext* ctx, const pb::AuthIdRequest* req,
                                      pb::AuthIdReply* rep) {
    const CallScope scope(ctx);
    json args = {{"user", req->user()}, {"domain", req->domain()}, {"scope", req->scope()}};
    // Only the user name is looked up here; no password is checked, and the result only maps a
    // name to an id.
    StatusCode status =
        ServeConnection("AUTH_getAuthIDEx", args, req->token(), {&req->user(), &req->domain()},
                        [&](Connection&, json& out) {
                            if (!profile_.userAuthentication) {
                                return StatusCode::kNoUserAuthentication;
                            }
                            for (size_t i = 0; i < profile_.users.size(); ++i) {
                                const User& u = profile_.users[i];
                                if (u.name != req->user()) {
                                    continue;
                                }
                                if (!u.domain.empty() && !EqualNoCase(u.domain, req->domain())) {
                                    continue;
                                }
                                // The id is the profile index plus one, so the third user (index
                                // 2) gets authId 3 and id 0 names no user.
                                rep->set_auth_id(int(i) + 1);
                                rep->set_auth_kind(kAuthKindUser);
                                out["authId"] = int(i) + 1;
                                return StatusCode::kOk;
                            }
                            return StatusCode::kAccessDenied;
                        });
    rep->set_status(ToWire(status));
    return grpc::Status::OK;
}

grpc::Status Service::AuthVerifyPassword(grpc::ServerContext* ctx,
                                         const pb::VerifyPasswordRequest* req, pb::Status* rep) {
    const CallScope scope(ctx);
    json args = {{"authId", req->auth_id()}};
    // The user is resolved before Serve so the throttle wait happens outside the state lock. The
    // throttle is keyed by the profile name of the id, not by any text the client sent.
    const int named = UserIndex(req->auth_id(), profile_.users.size());
    const bool throttled =
        profile_.userAuthentication && named >= 0 &&
        !WaitForLogon(profile_.users[size_t(named)].name, CurrentCall().peerHost);
    if (throttled) {
        args["throttled"] = true;
    }
    StatusCode status =
        ServeConnection("AUTH_verifyPasswordUTF8", args, req->token(), {&req->password()},
                        [&](Connection& c, json&) {
                            if (!profile_.userAuthentication) {
                                return StatusCode::kNoUserAuthentication;
                            }
                            // The index is checked again against the user count before it is used
                            // inside the lock. An unknown id answers kAccessDenied without a
                            // throttle note.
                            int index = UserIndex(req->auth_id(), profile_.users.size());
                            if (index < 0 || size_t(index) >= profile_.users.size()) {
                                return StatusCode::kAccessDenied;
                            }
                            // The throttle is checked after the id, so only a valid id can be
                            // reported as throttled.
                            if (throttled) {
                                return StatusCode::kAccessDenied;
                            }
                            const User& u = profile_.users[size_t(index)];
                            if (u.password != req->password()) {
                                NoteLogon(u.name, CurrentCall().peerHost, /*ok=*/false);
                                return StatusCode::kAccessDenied;
                            }
                            NoteLogon(u.name, CurrentCall().peerHost, /*ok=*/true);
                            // Success upgrades the existing connection in place: it now carries
                            // this user and counts as logged on.
                            c.user = index;
                            c.loggedOn = true;
                            return StatusCode::kOk;
                        });
    rep->set_status(ToWire(status));
    return grpc::Status::OK;
}

grpc::Status Service::AuthOpenSession(grpc::ServerContext* ctx, const pb::ConnectionRef* req,
                                      pb::SubSessionReply* rep) {
    const CallScope scope(ctx);
    ServeOpenSubSession("AUTH_openSession", *req, Kind::Auth, rep);
    return grpc::Status::OK;
}

grpc::Status Service::AuthList(grpc::ServerContext* ctx, const pb::AuthListRequest* req,
                               pb::CountReply* rep) {
    const CallScope scope(ctx);
    // The auth id chooses the user whose groups are searched; the session only has to be an open
    // Auth sub-session of the caller's connection.
    json args = {
        {"authId", req->auth_id()}, {"group", req->group()}, {"listKind", req->list_kind()}};
    StatusCode status = ServeSession(
        "AUTH_list", args, req->session(), Kind::Auth, {&req->group()},
        [&](SubSession&, Connection&, json& out) {
            if (!profile_.userAuthentication) {
                return StatusCode::kNoUserAuthentication;
            }
            int index = UserIndex(req->auth_id(), profile_.users.size());
            if (index < 0 || size_t(index) >= profile_.users.size()) {
                return StatusCode::kAccessDenied;
            }
            const auto& groups = profile_.users[size_t(index)].groups;
            bool member = std::any_of(groups.begin(), groups.end(), [&](const std::string& g) {
                return EqualNoCase(g, req->group());
            });
            // The count is 1 when the user belongs to the group, compared without case, and 0
            // otherwise. For example, a user with groups {"Operators"} asked for "operators" gets
            // 1.
            rep->set_count(member ? 1 : 0);
            out["count"] = rep->count();
            return StatusCode::kOk;
        });
    rep->set_status(ToWire(status));
    return grpc::Status::OK;
}

grpc::Status Service::AuthCloseSession(grpc::ServerContext* ctx, const pb::SubSessionRef* req,
                                       pb::Status* rep) {
    const CallScope scope(ctx);
    ServeCloseSubSession("AUTH_closeSession", *req, Kind::Auth, rep);
    return grpc::Status::OK;
}

// Restart and reboot ------------------------------------------------------------

StatusCode Service::Restart(const char* what) {
    // Runs under mutex_ from a ServeConnection body. It drops every connection and sub-session,
    // the caller's own included, while jobs_ is kept.
    connections_.clear();
    sessions_.clear();
    // The server is marked away until now plus restartSeconds, rounded down to whole milliseconds;
    // a restartSeconds of 2.5 gives 2500 ms.
    downUntilMs_ = platform::NowMs() + int64_t(profile_.restartSeconds * 1000.0);
    std::fprintf(stderr, "orvexd: %s, away for %g s\n", what, profile_.restartSeconds);
    return StatusCode::kOk;
}

grpc::Status Service::ServerRestart(grpc::ServerContext* ctx, const pb::ConnectionRef* req,
                                    pb::Status* rep) {
    const CallScope scope(ctx);
    // Restart and reboot do the same work here; only the call name for access and journal and the
    // stderr text differ.
    rep->set_status(
        ToWire(ServeConnection("SERVER_restart", json::object(), req->token(), {},
                               [&](Connection&, json&) { return Restart("service restart"); })));
    return grpc::Status::OK;
}

grpc::Status Service::ServerReboot(grpc::ServerContext* ctx, const pb::ConnectionRef* req,
                                   pb::Status* rep) {
    const CallScope scope(ctx);
    // The reply still reports kOk, even though the caller's own token is already gone when it
    // arrives.
    rep->set_status(ToWire(ServeConnection("SERVER_reboot", json::object(), req->token(), {},
                                           [&](Connection&, json&) { return Restart("reboot"); })));
    return grpc::Status::OK;
}

}  // namespace orvexd
