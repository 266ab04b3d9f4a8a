#include "orvexd/service.h"

#include "orvexd/block_sink.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

#include "platform/clock.h"
#include "quorvel/quorvel.h"

namespace orvexd {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kMaxJobsPerCall = 10000;
constexpr int kMaxSelected = 64;
// A client that never disconnects cannot make the server grow without end.
constexpr size_t kMaxConnections = 4096;
constexpr size_t kMaxSubSessions = 65536;

bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

bool HasControl(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::string RandomToken() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return {};
    static const char* hex = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    return token;
}

bool MatchValue(const json& want, const json& have) {
    if (want == have)
        return true;
    return want.is_string() && !have.is_string() && want.get<std::string>() == have.dump();
}

bool Matches(const Fault& f, const json& args) {
    for (const auto& [key, want] : f.match.items()) {
        auto it = args.find(key);
        if (it == args.end() || !MatchValue(want, *it))
            return false;
    }
    return true;
}

// The user an authentication id names, or -1.
int UserIndex(int32_t authId, size_t users) {
    return authId >= 1 && size_t(authId) <= users ? authId - 1 : -1;
}

}  // namespace

bool IsLoopbackPeer(std::string_view peer) {
    return StartsWith(peer, "ipv4:127.") || StartsWith(peer, "ipv6:[::1]:") ||
           StartsWith(peer, "ipv6:[::ffff:127.");
}

Service::Service(Profile profile, fs::path stateDir)
    : profile_(std::move(profile)),
      stateDir_(std::move(stateDir)),
      files_(stateDir_ / "files"),
      jobs_(profile_.processing, [this](const Job& job) { Install(job); }) {
    for (const auto& pj : profile_.jobs)
        jobs_.AddProfileJob(pj);
    for (const auto& f : profile_.faults)
        faultLeft_.push_back(f.count);
}

Service::~Service() {
    Stop();
}

bool Service::Start(std::string* error) {
    std::error_code ec;
    fs::create_directories(stateDir_ / "jobs", ec);
    if (ec) {
        *error = "cannot create state directory " + stateDir_.string() + ": " + ec.message();
        return false;
    }
    // Data of jobs that were being received when a previous server stopped.
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(stateDir_ / "jobs", ec), end; !ec && it != end;
         it.increment(ec)) {
        stale.push_back(it->path());
    }
    for (const auto& path : stale)
        fs::remove(path, ec);
    if (!files_.Seed(profile_.files, error))
        return false;
    if (!journal_.Open(stateDir_ / "journal.jsonl")) {
        *error = "cannot open " + (stateDir_ / "journal.jsonl").string();
        return false;
    }
    worker_ = std::thread([this] { Work(); });
    return true;
}

void Service::Stop() {
    {
        std::lock_guard lock(workMutex_);
        stopping_ = true;
    }
    workCv_.notify_all();
    if (worker_.joinable())
        worker_.join();
}

void Service::Work() {
    std::unique_lock wait(workMutex_);
    while (!stopping_) {
        workCv_.wait_for(wait, std::chrono::milliseconds(20));
        std::lock_guard lock(mutex_);
        try {
            jobs_.Advance(platform::NowMs());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "orvexd: job worker: %s\n", e.what());
        }
    }
}

void Service::Record(json entry) {
    journal_.Write(entry);
}

const Fault* Service::TakeFault(const std::string& call, const json& args,
                                bool (*wants)(const Fault&)) {
    for (size_t i = 0; i < profile_.faults.size(); ++i) {
        const Fault& f = profile_.faults[i];
        if (faultLeft_[i] == 0 || !wants(f))
            continue;
        if (!call.empty() && f.call != call)
            continue;
        if (!Matches(f, args))
            continue;
        if (faultLeft_[i] > 0)
            --faultLeft_[i];
        return &f;
    }
    return nullptr;
}

std::optional<int> Service::ForcedStatus(const std::string& call, const json& args) {
    std::lock_guard lock(mutex_);
    const Fault* f = TakeFault(call, args, [](const Fault& x) { return x.status.has_value(); });
    if (!f)
        return std::nullopt;
    return *f->status;
}

template <typename Body>
int Service::Serve(const char* call, json args, std::initializer_list<const std::string*> texts,
                   Body&& body) {
    int status = 0;
    bool tooLong = std::any_of(texts.begin(), texts.end(),
                               [](const std::string* t) { return t->size() > kMaxTextBytes; });
    if (tooLong) {
        status = QUORVEL_INVALID_ARGUMENT;
        args = json::object();
    } else if (auto forced = ForcedStatus(call, args)) {
        status = *forced;
        args["fault"] = true;
    } else {
        std::lock_guard lock(mutex_);
        try {
            status = body(args);
        } catch (const std::exception&) {
            status = QUORVEL_FAILURE;
        }
    }
    args["call"] = call;
    args["status"] = status;
    Record(std::move(args));
    return status;
}

// Connections and sub-sessions ------------------------------------------------

int Service::ConnectionOf(const std::string& token, Connection** c) {
    auto it = connections_.find(token);
    if (token.empty() || it == connections_.end())
        return QUORVEL_NOT_CONNECTED;
    *c = &it->second;
    return QUORVEL_OK;
}

int Service::SessionOf(const pb::SubSessionRef& ref, Kind kind, SubSession** s, Connection** c) {
    int status = ConnectionOf(ref.token(), c);
    if (status != QUORVEL_OK)
        return status;
    auto it = sessions_.find(ref.id());
    if (it == sessions_.end() || it->second.token != ref.token() || it->second.kind != kind) {
        return QUORVEL_NOT_CONNECTED;
    }
    *s = &it->second;
    return QUORVEL_OK;
}

int Service::OpenSubSession(const std::string& token, Kind kind, uint64_t* id) {
    Connection* c = nullptr;
    int status = ConnectionOf(token, &c);
    if (status != QUORVEL_OK)
        return status;
    if (sessions_.size() >= kMaxSubSessions)
        return QUORVEL_FAILURE;
    *id = nextSession_++;
    sessions_[*id] = SubSession{token, kind, false};
    return QUORVEL_OK;
}

int Service::CloseSubSession(const pb::SubSessionRef& ref, Kind kind) {
    SubSession* s = nullptr;
    Connection* c = nullptr;
    int status = SessionOf(ref, kind, &s, &c);
    if (status == QUORVEL_OK)
        sessions_.erase(ref.id());
    return status;
}

bool Service::MayAct(const Connection& c) const {
    if (!profile_.userAuthentication || c.local)
        return true;
    if (c.user < 0 || size_t(c.user) >= profile_.users.size())
        return false;
    const auto& groups = profile_.users[size_t(c.user)].groups;
    return std::any_of(groups.begin(), groups.end(),
                       [](const std::string& g) { return EqualNoCase(g, "Administrators"); });
}

int Service::NewConnection(bool local, int user, std::string* token) {
    if (connections_.size() >= kMaxConnections)
        return QUORVEL_FAILURE;
    *token = RandomToken();
    if (token->empty())
        return QUORVEL_FAILURE;
    connections_[*token] = Connection{local, user};
    return QUORVEL_OK;
}

int Service::ConnectGate(uint32_t version) const {
    if (platform::NowMs() < downUntilMs_)
        return QUORVEL_UNREACHABLE;
    if (version != pb::VERSION_CURRENT)
        return QUORVEL_PROTOCOL_MISMATCH;
    return QUORVEL_OK;
}

grpc::Status Service::OxrmConnect(grpc::ServerContext* ctx, const pb::OxrmConnectRequest* req,
                                  pb::ConnectReply* rep) {
    std::string peer = ctx->peer();
    json args = {{"mode", req->mode()}, {"peer", peer}};
    std::string token;
    rep->set_protocol_version(pb::VERSION_CURRENT);
    rep->set_status(Serve("OXRM_connect", args, {}, [&](json&) {
        int status = ConnectGate(req->protocol_version());
        if (status != QUORVEL_OK)
            return status;
        if (!IsLoopbackPeer(peer))
            return QUORVEL_ACCESS_DENIED;
        return NewConnection(true, -1, &token);
    }));
    if (rep->status() == QUORVEL_OK)
        rep->set_token(token);
    return grpc::Status::OK;
}

grpc::Status Service::OxrmConnect2(grpc::ServerContext*, const pb::OxrmConnect2Request* req,
                                   pb::ConnectReply* rep) {
    json args = {{"appName", req->app_name()}, {"appUser", req->app_user()}, {"mode", req->mode()}};
    std::string token;
    rep->set_protocol_version(pb::VERSION_CURRENT);
    rep->set_status(Serve("OXRM_connect2", args,
                          {&req->app_name(), &req->app_user(), &req->app_key()}, [&](json&) {
                              int status = ConnectGate(req->protocol_version());
                              if (status != QUORVEL_OK)
                                  return status;
                              if (req->app_key() != profile_.applicationKey) {
                                  return QUORVEL_ACCESS_DENIED;
                              }
                              return NewConnection(false, -1, &token);
                          }));
    if (rep->status() == QUORVEL_OK)
        rep->set_token(token);
    return grpc::Status::OK;
}

grpc::Status Service::InitConnect(grpc::ServerContext*, const pb::InitConnectRequest* req,
                                  pb::ConnectReply* rep) {
    json args = {{"user", req->user()}, {"domain", req->domain()}, {"transport", req->transport()}};
    std::string token;
    rep->set_protocol_version(pb::VERSION_CURRENT);
    rep->set_status(Serve("INIT_connect", args,
                          {&req->user(), &req->password(), &req->domain(), &req->transport()},
                          [&](json&) {
                              int status = ConnectGate(req->protocol_version());
                              if (status != QUORVEL_OK)
                                  return status;
                              if (!profile_.userAuthentication)
                                  return NewConnection(false, -1, &token);
                              for (size_t i = 0; i < profile_.users.size(); ++i) {
                                  const User& u = profile_.users[i];
                                  if (u.name != req->user())
                                      continue;
                                  if (!u.domain.empty() && !EqualNoCase(u.domain, req->domain()))
                                      continue;
                                  if (u.password != req->password())
                                      return QUORVEL_ACCESS_DENIED;
                                  return NewConnection(false, int(i), &token);
                              }
                              return QUORVEL_ACCESS_DENIED;
                          }));
    if (rep->status() == QUORVEL_OK)
        rep->set_token(token);
    return grpc::Status::OK;
}

grpc::Status Service::InitDisconnect(grpc::ServerContext*, const pb::ConnectionRef* req,
                                     pb::Status* rep) {
    rep->set_status(Serve("INIT_disconnect", json::object(), {&req->token()}, [&](json&) {
        Connection* c = nullptr;
        int status = ConnectionOf(req->token(), &c);
        if (status != QUORVEL_OK)
            return status;
        std::erase_if(sessions_, [&](const auto& s) { return s.second.token == req->token(); });
        connections_.erase(req->token());
        return QUORVEL_OK;
    }));
    return grpc::Status::OK;
}

grpc::Status Service::InitDisconnectFromServer(grpc::ServerContext*, const pb::ConnectionRef* req,
                                               pb::Status* rep) {
    rep->set_status(Serve("INIT_disconnectFromServer", json::object(), {&req->token()}, [&](json&) {
        Connection* c = nullptr;
        int status = ConnectionOf(req->token(), &c);
        if (status != QUORVEL_OK)
            return status;
        std::erase_if(sessions_, [&](const auto& s) { return s.second.token == req->token(); });
        connections_.erase(req->token());
        return QUORVEL_OK;
    }));
    return grpc::Status::OK;
}

grpc::Status Service::OxrmDictRead(grpc::ServerContext*, const pb::DictReadRequest* req,
                                   pb::TextReply* rep) {
    json args = {{"dictionary", req->dictionary()}, {"key", req->key()}};
    rep->set_status(
        Serve("OXRM_dictRead", args, {&req->token(), &req->dictionary(), &req->key()}, [&](json&) {
            Connection* c = nullptr;
            int status = ConnectionOf(req->token(), &c);
            if (status != QUORVEL_OK)
                return status;
            auto d = profile_.dictionary.find(req->dictionary());
            if (d == profile_.dictionary.end())
                return QUORVEL_NO_SUCH_KEY;
            auto k = d->second.find(req->key());
            if (k == d->second.end())
                return QUORVEL_NO_SUCH_KEY;
            rep->set_has_value(true);
            rep->set_value(k->second);
            return QUORVEL_OK;
        }));
    if (rep->status() != QUORVEL_OK)
        rep->clear_value(), rep->set_has_value(false);
    return grpc::Status::OK;
}

// Authentication ----------------------------------------------------------------

grpc::Status Service::AuthGetAuthIdEx(grpc::ServerContext*, const pb::AuthIdRequest* req,
                                      pb::AuthIdReply* rep) {
    json args = {{"user", req->user()}, {"domain", req->domain()}, {"scope", req->scope()}};
    rep->set_status(Serve("AUTH_getAuthIDEx", args, {&req->token(), &req->user(), &req->domain()},
                          [&](json& out) {
                              Connection* c = nullptr;
                              int status = ConnectionOf(req->token(), &c);
                              if (status != QUORVEL_OK)
                                  return status;
                              if (!profile_.userAuthentication) {
                                  return QUORVEL_NO_USER_AUTHENTICATION;
                              }
                              for (size_t i = 0; i < profile_.users.size(); ++i) {
                                  const User& u = profile_.users[i];
                                  if (u.name != req->user())
                                      continue;
                                  if (!u.domain.empty() && !EqualNoCase(u.domain, req->domain())) {
                                      continue;
                                  }
                                  rep->set_auth_id(int(i) + 1);
                                  rep->set_auth_kind(1);
                                  out["authId"] = int(i) + 1;
                                  return QUORVEL_OK;
                              }
                              return QUORVEL_ACCESS_DENIED;
                          }));
    return grpc::Status::OK;
}

grpc::Status Service::AuthVerifyPassword(grpc::ServerContext*, const pb::VerifyPasswordRequest* req,
                                         pb::Status* rep) {
    json args = {{"authId", req->auth_id()}};
    rep->set_status(
        Serve("AUTH_verifyPasswordUTF8", args, {&req->token(), &req->password()}, [&](json&) {
            Connection* c = nullptr;
            int status = ConnectionOf(req->token(), &c);
            if (status != QUORVEL_OK)
                return status;
            if (!profile_.userAuthentication) {
                return QUORVEL_NO_USER_AUTHENTICATION;
            }
            int index = UserIndex(req->auth_id(), profile_.users.size());
            if (index < 0 || size_t(index) >= profile_.users.size()) {
                return QUORVEL_ACCESS_DENIED;
            }
            if (profile_.users[size_t(index)].password != req->password()) {
                return QUORVEL_ACCESS_DENIED;
            }
            c->user = index;
            return QUORVEL_OK;
        }));
    return grpc::Status::OK;
}

grpc::Status Service::AuthOpenSession(grpc::ServerContext*, const pb::ConnectionRef* req,
                                      pb::SubSessionReply* rep) {
    uint64_t id = 0;
    rep->set_status(Serve("AUTH_openSession", json::object(), {&req->token()},
                          [&](json&) { return OpenSubSession(req->token(), Kind::Auth, &id); }));
    rep->set_id(id);
    return grpc::Status::OK;
}

grpc::Status Service::AuthList(grpc::ServerContext*, const pb::AuthListRequest* req,
                               pb::CountReply* rep) {
    json args = {
        {"authId", req->auth_id()}, {"group", req->group()}, {"listKind", req->list_kind()}};
    rep->set_status(
        Serve("AUTH_list", args, {&req->session().token(), &req->group()}, [&](json& out) {
            SubSession* s = nullptr;
            Connection* c = nullptr;
            int status = SessionOf(req->session(), Kind::Auth, &s, &c);
            if (status != QUORVEL_OK)
                return status;
            if (!profile_.userAuthentication)
                return QUORVEL_NO_USER_AUTHENTICATION;
            int index = UserIndex(req->auth_id(), profile_.users.size());
            if (index < 0 || size_t(index) >= profile_.users.size())
                return QUORVEL_ACCESS_DENIED;
            const auto& groups = profile_.users[size_t(index)].groups;
            bool member = std::any_of(groups.begin(), groups.end(), [&](const std::string& g) {
                return EqualNoCase(g, req->group());
            });
            rep->set_count(member ? 1 : 0);
            out["count"] = rep->count();
            return QUORVEL_OK;
        }));
    return grpc::Status::OK;
}

grpc::Status Service::AuthCloseSession(grpc::ServerContext*, const pb::SubSessionRef* req,
                                       pb::Status* rep) {
    rep->set_status(Serve("AUTH_closeSession", json::object(), {&req->token()},
                          [&](json&) { return CloseSubSession(*req, Kind::Auth); }));
    return grpc::Status::OK;
}

// Jobs --------------------------------------------------------------------------

grpc::Status Service::JobmOpenSession(grpc::ServerContext*, const pb::ConnectionRef* req,
                                      pb::SubSessionReply* rep) {
    uint64_t id = 0;
    rep->set_status(Serve("JOBM_openSession", json::object(), {&req->token()},
                          [&](json&) { return OpenSubSession(req->token(), Kind::Jobm, &id); }));
    rep->set_id(id);
    return grpc::Status::OK;
}

grpc::Status Service::JobmCloseSession(grpc::ServerContext*, const pb::SubSessionRef* req,
                                       pb::Status* rep) {
    rep->set_status(Serve("JOBM_closeSession", json::object(), {&req->token()},
                          [&](json&) { return CloseSubSession(*req, Kind::Jobm); }));
    return grpc::Status::OK;
}

grpc::Status Service::JobmGetNumJobs(grpc::ServerContext*, const pb::SubSessionRef* req,
                                     pb::CountReply* rep) {
    rep->set_status(Serve("JOBM_getNumJobs", json::object(), {&req->token()}, [&](json& out) {
        SubSession* s = nullptr;
        Connection* c = nullptr;
        int status = SessionOf(*req, Kind::Jobm, &s, &c);
        if (status != QUORVEL_OK)
            return status;
        jobs_.Advance(platform::NowMs());
        rep->set_count(int(std::min<size_t>(jobs_.Count(), INT32_MAX)));
        out["count"] = rep->count();
        return QUORVEL_OK;
    }));
    return grpc::Status::OK;
}

grpc::Status Service::JobmGetJobList(grpc::ServerContext*, const pb::JobListRequest* req,
                                     pb::JobListReply* rep) {
    json args = {{"first", req->first()}, {"maxJobs", req->max_jobs()}};
    bool tooLong = req->selected_attributes_size() > kMaxSelected;
    for (const auto& a : req->selected_attributes())
        tooLong = tooLong || a.size() > kMaxTextBytes;
    const std::string empty;
    rep->set_status(Serve(
        "JOBM_getJobListWithSelectedAttributes", args, {&req->session().token()}, [&](json& out) {
            SubSession* s = nullptr;
            Connection* c = nullptr;
            int status = SessionOf(req->session(), Kind::Jobm, &s, &c);
            if (status != QUORVEL_OK)
                return status;
            if (tooLong || req->first() < 0 || req->max_jobs() < 0) {
                return QUORVEL_INVALID_ARGUMENT;
            }
            int64_t now = platform::NowMs();
            jobs_.Advance(now);
            auto ids = jobs_.Ids();
            int limit = std::min(req->max_jobs(), kMaxJobsPerCall);
            for (size_t i = size_t(req->first()); i < ids.size() && rep->jobs_size() < limit; ++i) {
                pb::JobEntry* entry = rep->add_jobs();
                entry->set_job_id(ids[i]);
                entry->set_has_attributes(true);
                for (const auto& name : req->selected_attributes()) {
                    pb::Attribute* a = entry->add_attributes();
                    a->set_name(name);
                    std::string value;
                    if (jobs_.Attribute(ids[i], name, now, &value) == QUORVEL_OK) {
                        a->set_has_value(true);
                        a->set_value(value);
                    }
                }
            }
            out["count"] = rep->jobs_size();
            return QUORVEL_OK;
        }));
    if (rep->status() != QUORVEL_OK)
        rep->clear_jobs();
    return grpc::Status::OK;
}

grpc::Status Service::JobmGetJobAttribute(grpc::ServerContext*, const pb::JobAttributeRequest* req,
                                          pb::TextReply* rep) {
    json args = {{"job", req->job_id()}, {"name", req->name()}};
    rep->set_status(Serve("JOBM_getJobAttribute", args,
                          {&req->session().token(), &req->job_id(), &req->name()}, [&](json& out) {
                              SubSession* s = nullptr;
                              Connection* c = nullptr;
                              int status = SessionOf(req->session(), Kind::Jobm, &s, &c);
                              if (status != QUORVEL_OK)
                                  return status;
                              std::string value;
                              status = jobs_.Attribute(req->job_id(), req->name(),
                                                       platform::NowMs(), &value);
                              if (status != QUORVEL_OK)
                                  return status;
                              rep->set_has_value(true);
                              rep->set_value(value);
                              out["value"] = value;
                              return QUORVEL_OK;
                          }));
    if (rep->status() != QUORVEL_OK)
        rep->clear_value(), rep->set_has_value(false);
    return grpc::Status::OK;
}

grpc::Status Service::JobmSetJobAttribute(grpc::ServerContext*, const pb::JobAttributeRequest* req,
                                          pb::Status* rep) {
    json args = {{"job", req->job_id()}, {"name", req->name()}, {"value", req->value()}};
    rep->set_status(Serve("JOBM_setJobAttribute", args,
                          {&req->session().token(), &req->job_id(), &req->name(), &req->value()},
                          [&](json&) {
                              SubSession* s = nullptr;
                              Connection* c = nullptr;
                              int status = SessionOf(req->session(), Kind::Jobm, &s, &c);
                              if (status != QUORVEL_OK)
                                  return status;
                              if (!MayAct(*c))
                                  return QUORVEL_ACCESS_DENIED;
                              jobs_.Advance(platform::NowMs());
                              return jobs_.SetAttribute(req->job_id(), req->name(), req->value());
                          }));
    return grpc::Status::OK;
}

grpc::Status Service::JobmPerformAction(grpc::ServerContext*, const pb::JobActionRequest* req,
                                        pb::Status* rep) {
    bool bad = req->job_ids_size() == 0 || req->job_ids_size() > kMaxJobsPerCall;
    json ids = json::array();
    for (const auto& id : req->job_ids()) {
        bad = bad || id.size() > kMaxTextBytes;
        if (!bad)
            ids.push_back(id);
    }
    json args = {{"jobs", ids}, {"action", req->action()}};
    rep->set_status(Serve("JOBM_performAction", args, {&req->session().token()}, [&](json&) {
        SubSession* s = nullptr;
        Connection* c = nullptr;
        int status = SessionOf(req->session(), Kind::Jobm, &s, &c);
        if (status != QUORVEL_OK)
            return status;
        if (bad)
            return QUORVEL_INVALID_ARGUMENT;
        if (req->action() != QUORVEL_ACTION_PROCESS && req->action() != QUORVEL_ACTION_DELETE) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        if (!MayAct(*c))
            return QUORVEL_ACCESS_DENIED;
        int64_t now = platform::NowMs();
        jobs_.Advance(now);
        for (const auto& id : req->job_ids()) {
            if (!jobs_.Exists(id))
                return QUORVEL_NO_SUCH_JOB;
        }
        int result = QUORVEL_OK;
        for (const auto& id : req->job_ids()) {
            if (req->action() == QUORVEL_ACTION_DELETE) {
                jobs_.Delete(id);
            } else if (int st = jobs_.Process(id, now); st != QUORVEL_OK) {
                result = st;
            }
        }
        return result;
    }));
    return grpc::Status::OK;
}

// Server and device ---------------------------------------------------------------

grpc::Status Service::ServerGetInfo(grpc::ServerContext*, const pb::ConnectionRef* req,
                                    pb::ServerInfoReply* rep) {
    rep->set_status(Serve("SERVER_getInfo", json::object(), {&req->token()}, [&](json&) {
        Connection* c = nullptr;
        int status = ConnectionOf(req->token(), &c);
        if (status != QUORVEL_OK)
            return status;
        rep->set_server_name(profile_.serverName);
        rep->set_system_name(profile_.systemName);
        rep->set_server_version(profile_.serverVersion);
        rep->set_host_name(profile_.hostName);
        return QUORVEL_OK;
    }));
    return grpc::Status::OK;
}

int Service::Restart(const std::string& token, const char* what) {
    Connection* c = nullptr;
    int status = ConnectionOf(token, &c);
    if (status != QUORVEL_OK)
        return status;
    if (!MayAct(*c))
        return QUORVEL_ACCESS_DENIED;
    connections_.clear();
    sessions_.clear();
    downUntilMs_ = platform::NowMs() + int64_t(profile_.restartSeconds * 1000.0);
    std::fprintf(stderr, "orvexd: %s, away for %g s\n", what, profile_.restartSeconds);
    return QUORVEL_OK;
}

grpc::Status Service::ServerRestart(grpc::ServerContext*, const pb::ConnectionRef* req,
                                    pb::Status* rep) {
    rep->set_status(Serve("SERVER_restart", json::object(), {&req->token()},
                          [&](json&) { return Restart(req->token(), "service restart"); }));
    return grpc::Status::OK;
}

grpc::Status Service::ServerReboot(grpc::ServerContext*, const pb::ConnectionRef* req,
                                   pb::Status* rep) {
    rep->set_status(Serve("SERVER_reboot", json::object(), {&req->token()},
                          [&](json&) { return Restart(req->token(), "reboot"); }));
    return grpc::Status::OK;
}

grpc::Status Service::DevGetInfo(grpc::ServerContext*, const pb::DeviceInfoRequest* req,
                                 pb::DeviceInfoReply* rep) {
    json args = {{"device", req->device()}};
    rep->set_status(Serve("DEV_getInfo", args, {&req->token()}, [&](json&) {
        Connection* c = nullptr;
        int status = ConnectionOf(req->token(), &c);
        if (status != QUORVEL_OK)
            return status;
        if (req->device() != 0)
            return QUORVEL_INVALID_ARGUMENT;
        rep->set_device_index(0);
        rep->set_vendor("Orvex");
        rep->set_model(profile_.deviceName);
        rep->set_serial_number("");
        rep->set_firmware(profile_.serverVersion);
        rep->set_location("");
        rep->set_device_name(profile_.deviceName);
        return QUORVEL_OK;
    }));
    return grpc::Status::OK;
}

// Attributes ----------------------------------------------------------------------

grpc::Status Service::AttrOpenSession(grpc::ServerContext*, const pb::ConnectionRef* req,
                                      pb::SubSessionReply* rep) {
    uint64_t id = 0;
    rep->set_status(Serve("ATTR_openSession", json::object(), {&req->token()},
                          [&](json&) { return OpenSubSession(req->token(), Kind::Attr, &id); }));
    rep->set_id(id);
    return grpc::Status::OK;
}

grpc::Status Service::AttrGetDefault(grpc::ServerContext*, const pb::AttrGetRequest* req,
                                     pb::TextReply* rep) {
    json args = {{"name", req->name()}, {"scope", req->scope()}};
    rep->set_status(
        Serve("ATTR_getDefault", args, {&req->session().token(), &req->name()}, [&](json&) {
            SubSession* s = nullptr;
            Connection* c = nullptr;
            int status = SessionOf(req->session(), Kind::Attr, &s, &c);
            if (status != QUORVEL_OK)
                return status;
            auto it = profile_.attributes.find(req->name());
            if (it == profile_.attributes.end())
                return QUORVEL_NO_SUCH_KEY;
            rep->set_has_value(true);
            rep->set_value(it->second);
            return QUORVEL_OK;
        }));
    if (rep->status() != QUORVEL_OK)
        rep->clear_value(), rep->set_has_value(false);
    return grpc::Status::OK;
}

grpc::Status Service::AttrCloseSession(grpc::ServerContext*, const pb::SubSessionRef* req,
                                       pb::Status* rep) {
    rep->set_status(Serve("ATTR_closeSession", json::object(), {&req->token()},
                          [&](json&) { return CloseSubSession(*req, Kind::Attr); }));
    return grpc::Status::OK;
}

// File transfer ---------------------------------------------------------------------

grpc::Status Service::FtOpenSession(grpc::ServerContext*, const pb::ConnectionRef* req,
                                    pb::SubSessionReply* rep) {
    uint64_t id = 0;
    rep->set_status(Serve("FT_openSession", json::object(), {&req->token()},
                          [&](json&) { return OpenSubSession(req->token(), Kind::Ft, &id); }));
    rep->set_id(id);
    return grpc::Status::OK;
}

grpc::Status Service::FtFileExists(grpc::ServerContext*, const pb::FilePathRequest* req,
                                   pb::FileExistsReply* rep) {
    json args = {{"path", req->path()}};
    rep->set_status(
        Serve("FT_fileExists", args, {&req->session().token(), &req->path()}, [&](json& out) {
            SubSession* s = nullptr;
            Connection* c = nullptr;
            int status = SessionOf(req->session(), Kind::Ft, &s, &c);
            if (status != QUORVEL_OK)
                return status;
            int64_t length = 0;
            status = files_.Length(req->path(), &length);
            if (status == QUORVEL_INVALID_ARGUMENT)
                return status;
            rep->set_exists(status == QUORVEL_OK);
            out["exists"] = rep->exists();
            return QUORVEL_OK;
        }));
    return grpc::Status::OK;
}

grpc::Status Service::FtGetFileLength(grpc::ServerContext*, const pb::FilePathRequest* req,
                                      pb::FileLengthReply* rep) {
    json args = {{"path", req->path()}};
    rep->set_status(
        Serve("FT_getFileLength", args, {&req->session().token(), &req->path()}, [&](json& out) {
            SubSession* s = nullptr;
            Connection* c = nullptr;
            int status = SessionOf(req->session(), Kind::Ft, &s, &c);
            if (status != QUORVEL_OK)
                return status;
            int64_t length = 0;
            status = files_.Length(req->path(), &length);
            if (status == QUORVEL_OK)
                rep->set_length(length), out["length"] = length;
            return status;
        }));
    return grpc::Status::OK;
}

grpc::Status Service::FtOpen(grpc::ServerContext*, const pb::FilePathRequest* req,
                             pb::Status* rep) {
    json args = {{"path", req->path()}};
    rep->set_status(Serve("FT_open", args, {&req->session().token(), &req->path()}, [&](json&) {
        SubSession* s = nullptr;
        Connection* c = nullptr;
        int status = SessionOf(req->session(), Kind::Ft, &s, &c);
        if (status != QUORVEL_OK)
            return status;
        int64_t length = 0;
        return files_.Length(req->path(), &length);
    }));
    return grpc::Status::OK;
}

grpc::Status Service::FtRead(grpc::ServerContext*, const pb::FileReadRequest* req,
                             pb::FileReadReply* rep) {
    json args = {
        {"path", req->path()}, {"offset", req->offset()}, {"maxLength", req->max_length()}};
    rep->set_status(Serve("FT_read", args, {&req->session().token(), &req->path()}, [&](json& out) {
        SubSession* s = nullptr;
        Connection* c = nullptr;
        int status = SessionOf(req->session(), Kind::Ft, &s, &c);
        if (status != QUORVEL_OK)
            return status;
        if (req->max_length() < 0 || req->offset() < 0)
            return QUORVEL_INVALID_ARGUMENT;
        size_t max = std::min<size_t>(size_t(req->max_length()), kMaxReadBytes);
        status = files_.Read(req->path(), req->offset(), max, rep->mutable_data());
        out["bytes"] = rep->data().size();
        return status;
    }));
    if (rep->status() != QUORVEL_OK)
        rep->clear_data();
    return grpc::Status::OK;
}

grpc::Status Service::FtClose(grpc::ServerContext*, const pb::FilePathRequest* req,
                              pb::Status* rep) {
    json args = {{"path", req->path()}};
    rep->set_status(Serve("FT_close", args, {&req->session().token(), &req->path()}, [&](json&) {
        SubSession* s = nullptr;
        Connection* c = nullptr;
        int status = SessionOf(req->session(), Kind::Ft, &s, &c);
        if (status != QUORVEL_OK)
            return status;
        return files_.Map(req->path()) ? QUORVEL_OK : QUORVEL_INVALID_ARGUMENT;
    }));
    return grpc::Status::OK;
}

grpc::Status Service::FtCloseSession(grpc::ServerContext*, const pb::SubSessionRef* req,
                                     pb::Status* rep) {
    rep->set_status(Serve("FT_closeSession", json::object(), {&req->token()},
                          [&](json&) { return CloseSubSession(*req, Kind::Ft); }));
    return grpc::Status::OK;
}

// Logical printers --------------------------------------------------------------------

grpc::Status Service::LpOpenSession(grpc::ServerContext*, const pb::ConnectionRef* req,
                                    pb::SubSessionReply* rep) {
    uint64_t id = 0;
    rep->set_status(Serve("LP_openSession", json::object(), {&req->token()},
                          [&](json&) { return OpenSubSession(req->token(), Kind::Lp, &id); }));
    rep->set_id(id);
    return grpc::Status::OK;
}

grpc::Status Service::LpEnableHiddenLogicalPrinters(grpc::ServerContext*,
                                                    const pb::SubSessionRef* req, pb::Status* rep) {
    rep->set_status(
        Serve("LP_enableHiddenLogicalPrinters", json::object(), {&req->token()}, [&](json&) {
            SubSession* s = nullptr;
            Connection* c = nullptr;
            int status = SessionOf(*req, Kind::Lp, &s, &c);
            if (status == QUORVEL_OK)
                s->hidden = true;
            return status;
        }));
    return grpc::Status::OK;
}

grpc::Status Service::LpGetNumLogicalPrinters(grpc::ServerContext*, const pb::SubSessionRef* req,
                                              pb::CountReply* rep) {
    rep->set_status(
        Serve("LP_getNumLogicalPrinters", json::object(), {&req->token()}, [&](json& out) {
            SubSession* s = nullptr;
            Connection* c = nullptr;
            int status = SessionOf(*req, Kind::Lp, &s, &c);
            if (status != QUORVEL_OK)
                return status;
            int n = 0;
            for (const auto& lp : profile_.logicalPrinters) {
                n += (!lp.hidden || s->hidden) ? 1 : 0;
            }
            rep->set_count(n);
            out["count"] = n;
            return QUORVEL_OK;
        }));
    return grpc::Status::OK;
}

grpc::Status Service::LpGetLogicalPrinterNameList(grpc::ServerContext*,
                                                  const pb::SubSessionRef* req,
                                                  pb::PrinterNamesReply* rep) {
    rep->set_status(
        Serve("LP_getLogicalPrinterNameList", json::object(), {&req->token()}, [&](json& out) {
            SubSession* s = nullptr;
            Connection* c = nullptr;
            int status = SessionOf(*req, Kind::Lp, &s, &c);
            if (status != QUORVEL_OK)
                return status;
            json names = json::array();
            for (const auto& lp : profile_.logicalPrinters) {
                if (lp.hidden && !s->hidden)
                    continue;
                rep->add_names(lp.name);
                names.push_back(lp.name);
            }
            out["names"] = names;
            return QUORVEL_OK;
        }));
    if (rep->status() != QUORVEL_OK)
        rep->clear_names();
    return grpc::Status::OK;
}

grpc::Status Service::LpCloseSession(grpc::ServerContext*, const pb::SubSessionRef* req,
                                     pb::Status* rep) {
    rep->set_status(Serve("LP_closeSession", json::object(), {&req->token()},
                          [&](json&) { return CloseSubSession(*req, Kind::Lp); }));
    return grpc::Status::OK;
}

// Installing a patch --------------------------------------------------------------------

std::string Service::PatchFilePath() const {
    auto it = profile_.attributes.find("PATCHFILENAME");
    if (it == profile_.attributes.end() || it->second.empty())
        return "/not-scsi0/persist/patchInfo";
    std::string path = it->second;
    if (StartsWith(path, "/scsi0/"))
        path = "/not-scsi0/" + path.substr(7);
    return path;
}

void Service::Install(const Job& job) {
    std::string path = PatchFilePath();
    int status = files_.AppendLine(path, job.document);
    Record({{"call", "install"},
            {"jobId", job.id},
            {"document", job.document},
            {"path", path},
            {"status", status}});
}

// Download ----------------------------------------------------------------------------

struct Service::Upload {
    std::string token;
    std::string jobId;
    std::string queue;
    std::string document;
    std::string user;
    fs::path dataPath;
    int fd = -1;
    uint64_t bytes = 0;
    std::optional<uint64_t> dropAfter;
    std::unique_ptr<BlockSink> sink;
    ~Upload() {
        sink.reset();  // stops writing before the file is closed
        if (fd >= 0)
            ::close(fd);
    }
};

void Service::DiscardUpload(Upload& upload) {
    if (!upload.jobId.empty()) {
        std::lock_guard lock(mutex_);
        jobs_.Abandon(upload.jobId);
    }
    upload.sink.reset();
    if (upload.fd >= 0)
        ::close(upload.fd);
    upload.fd = -1;
    std::error_code ec;
    fs::remove(upload.dataPath, ec);
}

grpc::Status Service::Download(
    grpc::ServerContext* ctx,
    grpc::ServerReaderWriter<pb::DownloadServerMessage, pb::DownloadClientMessage>* stream) {
    try {
        return Receive(ctx, stream);
    } catch (const std::exception& e) {
        return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
    }
}

grpc::Status Service::Receive(
    grpc::ServerContext*,
    grpc::ServerReaderWriter<pb::DownloadServerMessage, pb::DownloadClientMessage>* stream) {
    pb::DownloadClientMessage msg;
    pb::DownloadServerMessage reply;
    if (!stream->Read(&msg))
        return grpc::Status::OK;
    if (!msg.has_open()) {
        Record({{"call", "DL_openSession"}, {"status", QUORVEL_INVALID_ARGUMENT}});
        reply.set_status(QUORVEL_INVALID_ARGUMENT);
        stream->Write(reply);
        return grpc::Status::OK;
    }

    Upload up;
    const pb::DownloadOpen& open = msg.open();
    json args = {
        {"queue", open.queue()}, {"document", open.document_name()}, {"user", open.user()}};
    int status = Serve(
        "DL_openSession", args, {&open.token(), &open.queue(), &open.document_name(), &open.user()},
        [&](json& out) {
            Connection* c = nullptr;
            int st = ConnectionOf(open.token(), &c);
            if (st != QUORVEL_OK)
                return st;
            // The document name becomes a line of the installed-patch file.
            if (open.document_name().empty() || HasControl(open.document_name())) {
                return QUORVEL_INVALID_ARGUMENT;
            }
            if (!MayAct(*c))
                return QUORVEL_ACCESS_DENIED;
            if (!QueueExists(open.queue()))
                return QUORVEL_NO_SUCH_QUEUE;
            up.jobId = jobs_.NextId();
            up.dataPath = stateDir_ / "jobs" / (up.jobId + ".data");
            up.fd = ::open(up.dataPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (up.fd < 0)
                return QUORVEL_FAILURE;
            up.sink = std::make_unique<BlockSink>(up.fd);
            if (!up.sink->ok())
                return QUORVEL_OUT_OF_MEMORY;
            const Fault* drop =
                TakeFault("", args, [](const Fault& f) { return f.dropAfterBytes.has_value(); });
            if (drop)
                up.dropAfter = drop->dropAfterBytes;
            out["jobId"] = up.jobId;
            return QUORVEL_OK;
        });
    reply.set_status(status);
    if (status != QUORVEL_OK) {
        DiscardUpload(up);
        stream->Write(reply);
        return grpc::Status::OK;
    }
    up.token = open.token();
    up.queue = open.queue();
    up.document = open.document_name();
    up.user = open.user();
    reply.set_job_id(up.jobId);
    if (!stream->Write(reply)) {
        DiscardUpload(up);
        Record({{"call", "DL_cancel"},
                {"jobId", up.jobId},
                {"reason", "connection lost"},
                {"status", 0}});
        return grpc::Status::OK;
    }

    auto fail = [&](const char* call, int st, json extra = json::object()) {
        DiscardUpload(up);
        extra["call"] = call;
        extra["jobId"] = up.jobId;
        extra["status"] = st;
        Record(std::move(extra));
        pb::DownloadServerMessage r;
        r.set_status(st);
        stream->Write(r);
        return grpc::Status::OK;
    };
    auto alive = [&] {
        std::lock_guard lock(mutex_);
        return connections_.count(up.token) != 0;
    };

    while (stream->Read(&msg)) {
        if (msg.has_data()) {
            std::string& data = *msg.mutable_data();
            const size_t size = data.size();
            if (size > kMaxBlockBytes) {
                return fail("DL_writeBuffer", QUORVEL_INVALID_ARGUMENT, {{"length", size}});
            }
            if (auto forced = ForcedStatus("DL_writeBuffer", args)) {
                return fail("DL_writeBuffer", *forced, {{"fault", true}});
            }
            if (!alive())
                return fail("DL_writeBuffer", QUORVEL_NOT_CONNECTED);
            if (!up.sink->Push(std::move(data)))
                return fail("DL_writeBuffer", QUORVEL_FAILURE);
            up.bytes += size;
            if (up.dropAfter && up.bytes >= *up.dropAfter) {
                DiscardUpload(up);
                Record({{"call", "DL_writeBuffer"},
                        {"jobId", up.jobId},
                        {"dropped", true},
                        {"bytes", up.bytes},
                        {"status", QUORVEL_UNREACHABLE}});
                return grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection dropped");
            }
        } else if (msg.has_end() && msg.end().commit()) {
            if (auto forced = ForcedStatus("DL_closeSession", args)) {
                return fail("DL_closeSession", *forced, {{"fault", true}});
            }
            if (!alive())
                return fail("DL_closeSession", QUORVEL_NOT_CONNECTED);
            std::string hex = up.sink->Finish();
            up.sink.reset();
            if (hex.empty())
                return fail("DL_closeSession", QUORVEL_FAILURE);
            bool closed = ::close(up.fd) == 0;
            up.fd = -1;
            if (!closed)
                return fail("DL_closeSession", QUORVEL_FAILURE);
            Job job;
            job.id = up.jobId;
            job.queue = up.queue;
            job.document = up.document;
            job.user = up.user;
            job.dataPath = up.dataPath.string();
            {
                std::lock_guard lock(mutex_);
                json jobArgs = {{"queue", up.queue}, {"document", up.document}};
                job.neverFinish =
                    TakeFault("", jobArgs, [](const Fault& f) { return f.neverFinish; }) != nullptr;
                jobs_.Commit(std::move(job), platform::NowMs());
            }
            Record({{"call", "DL_closeSession"},
                    {"jobId", up.jobId},
                    {"queue", up.queue},
                    {"document", up.document},
                    {"bytes", up.bytes},
                    {"sha256", hex},
                    {"status", QUORVEL_OK}});
            pb::DownloadServerMessage r;
            r.set_status(QUORVEL_OK);
            r.set_job_id(up.jobId);
            r.set_bytes(up.bytes);
            stream->Write(r);
            return grpc::Status::OK;
        } else if (msg.has_end()) {
            if (auto forced = ForcedStatus("DL_cancel", args)) {
                return fail("DL_cancel", *forced, {{"fault", true}});
            }
            DiscardUpload(up);
            Record({{"call", "DL_cancel"}, {"jobId", up.jobId}, {"status", QUORVEL_OK}});
            pb::DownloadServerMessage r;
            r.set_status(QUORVEL_OK);
            stream->Write(r);
            return grpc::Status::OK;
        } else {
            return fail("DL_writeBuffer", QUORVEL_INVALID_ARGUMENT);
        }
    }
    // The client went away without closing: nothing of the job stays.
    DiscardUpload(up);
    Record({{"call", "DL_cancel"},
            {"jobId", up.jobId},
            {"reason", "connection lost"},
            {"status", QUORVEL_OK}});
    return grpc::Status::OK;
}

bool Service::QueueExists(const std::string& queue) const {
    return std::any_of(profile_.logicalPrinters.begin(), profile_.logicalPrinters.end(),
                       [&](const LogicalPrinter& lp) { return lp.name == queue; });
}

}  // namespace orvexd
