// orvexd's request handlers, called in process: each input is a sequence of
// calls (orvexd_handlers_input.h) on a fresh server with a fixed profile.
// Besides crashes it checks what no client may get: a call on a connection
// or sub-session that was never opened or is closed succeeds, a call that
// needs a logon (orvexd/access.h) succeeds without one, a reply too
// large to send, a download answered more than twice, the data of a
// download that did not commit left behind, or a password or key in the
// journal.
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <grpcpp/grpcpp.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "fuzz/orvexd_handlers_input.h"
#include "fuzz/scratch_folder.h"
#include "orvexd/access.h"
#include "orvexd/profile.h"
#include "orvexd/service.h"
#include "platform/clock.h"
#include "protocol/orvex.pb.h"
#include "protocol/status.h"

namespace {

namespace fs = std::filesystem;
namespace pb = orvex::protocol;
using orvexd::Service;
using orvexd_fuzz::Op;

// Time moves only when the harness says so (or a handler sleeps): the same
// input takes the same road, and a throttled logon costs nothing.
class HarnessClock final : public platform::Clock {
public:
    void SleepMs(int64_t ms) override { now_ += ms; }
    int64_t NowMs() override { return now_; }
    void Reset() { now_ = 0; }

private:
    std::atomic<int64_t> now_{0};
};

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "orvexd_handlers_fuzz: %s\n", what);
    std::abort();
}

struct Setup {
    HarnessClock clock;
    platform::ScopedClock scoped{clock};
    orvexd::Profile profile;
    fuzz::ScratchFolder scratch{"orvexd-handlers-fuzz"};

    Setup() {
        // Requests that do not parse are many; protobuf would log each one.
        google::protobuf::SetLogHandler(nullptr);
        std::string error;
        if (!orvexd::ParseProfile(std::string(orvexd_fuzz::kProfile), &profile, &error)) {
            Fail(error.c_str());
        }
    }
    Setup(const Setup&) = delete;
    Setup& operator=(const Setup&) = delete;

    fs::path stateDir() const { return scratch.path(); }
};

Setup& TheSetup() {
    static Setup setup;
    return setup;
}

// Sub-session kinds, for the ids the harness remembers.
enum class Kind : uint8_t { kNone, kAuth, kJobm, kAttr, kFt, kLp };
constexpr size_t kKinds = 6;

// What the server handed out in this input, and what is still open: a call
// on anything else must not succeed. Idle connections may end unseen, so
// "open" here is at most what the server holds.
struct Memory {
    std::string token;
    std::array<uint64_t, kKinds> session{};
    std::string job;
    int32_t authId = 0;
    std::set<std::string> liveTokens;
    std::set<std::string> loggedOn;  // of liveTokens: a user logged on (or the local road)
    std::set<std::tuple<std::string, uint64_t, Kind>> liveSessions;

    void EndConnection(const std::string& t) {
        liveTokens.erase(t);
        loggedOn.erase(t);
        std::erase_if(liveSessions, [&](const auto& s) { return std::get<0>(s) == t; });
    }
};

// How an op's success changes what is open, and what it needs to succeed.
enum class Role : uint8_t {
    kConnect,       // opens a connection
    kDisconnect,    // ends the connection it names
    kRestart,       // ends every connection
    kOnConnection,  // needs an open connection
    kOpenSession,   // needs an open connection, opens a sub-session
    kCloseSession,  // needs the sub-session, closes it
    kOnSession,     // needs an open sub-session
};

template <typename T>
concept HasSession = requires(T t) {
    t.mutable_session();
};
template <typename T>
concept HasToken = requires(T t) {
    t.set_token(std::string());
};
template <typename T>
concept HasVersion = requires(T t) {
    t.set_protocol_version(0U);
};
template <typename T>
concept HasJobId = requires(T t) {
    t.set_job_id(std::string());
};
template <typename T>
concept HasJobIds = requires(T t) {
    t.add_job_ids(std::string());
};
template <typename T>
concept HasAuthId = requires(T t) {
    t.set_auth_id(0);
};

const pb::SubSessionRef* SessionRef(const pb::SubSessionRef& req) {
    return &req;
}
template <HasSession Req>
const pb::SubSessionRef* SessionRef(const Req& req) {
    return &req.session();
}
template <typename Req>
const pb::SubSessionRef* SessionRef(const Req&) {
    return nullptr;
}

void FillRef(pb::SubSessionRef* ref, const Memory& m, uint8_t flags, Kind kind) {
    if ((flags & orvexd_fuzz::kUseToken) != 0) {
        ref->set_token(m.token);
    }
    if ((flags & orvexd_fuzz::kUseSession) != 0) {
        ref->set_id(m.session[size_t(kind)]);
    }
}

template <typename Req>
void Fill(Req* req, const Memory& m, uint8_t flags, Kind kind) {
    if constexpr (std::is_same_v<Req, pb::SubSessionRef>) {
        FillRef(req, m, flags, kind);
    } else if constexpr (HasSession<Req>) {
        FillRef(req->mutable_session(), m, flags, kind);
    } else if constexpr (HasToken<Req>) {
        if ((flags & orvexd_fuzz::kUseToken) != 0) {
            req->set_token(m.token);
        }
    }
    if constexpr (HasVersion<Req>) {
        if ((flags & orvexd_fuzz::kUseToken) != 0) {
            req->set_protocol_version(pb::VERSION_CURRENT);
        }
    }
    if constexpr (HasJobId<Req>) {
        if ((flags & orvexd_fuzz::kUseJob) != 0) {
            req->set_job_id(m.job);
        }
    }
    if constexpr (HasJobIds<Req>) {
        if ((flags & orvexd_fuzz::kUseJob) != 0) {
            req->add_job_ids(m.job);
        }
    }
    if constexpr (HasAuthId<Req>) {
        if ((flags & orvexd_fuzz::kUseAuthId) != 0) {
            req->set_auth_id(m.authId);
        }
    }
}

template <typename Rep>
void Learn(const Rep& rep, Memory* m, Kind kind) {
    if (rep.status() != 0) {
        return;
    }
    if constexpr (std::is_same_v<Rep, pb::ConnectReply>) {
        m->token = rep.token();
    } else if constexpr (std::is_same_v<Rep, pb::SubSessionReply>) {
        m->session[size_t(kind)] = rep.id();
    } else if constexpr (std::is_same_v<Rep, pb::AuthIdReply>) {
        m->authId = rep.auth_id();
    } else if constexpr (std::is_same_v<Rep, pb::JobListReply>) {
        if (rep.jobs_size() > 0) {
            m->job = rep.jobs(rep.jobs_size() - 1).job_id();
        }
    }
}

// Checks a unary call's outcome against what is open, then notes what it
// opened or ended.
template <typename Req, typename Rep>
void Account(const Req& req, const Rep& rep, Role role, Kind kind, orvexd::Access access,
             Memory* m) {
    const bool ok = rep.status() == 0;
    std::string token;
    if constexpr (HasToken<Req>) {
        token = req.token();
    }
    const pb::SubSessionRef* ref = SessionRef(req);
    if (ref != nullptr) {
        token = ref->token();
    }
    if (ok && role != Role::kConnect && m->liveTokens.count(token) == 0) {
        Fail("a call on a connection that is not open succeeded");
    }
    if (ok && (role == Role::kOnSession || role == Role::kCloseSession) &&
        m->liveSessions.count({token, ref->id(), kind}) == 0) {
        Fail("a call on a sub-session that is not open succeeded");
    }
    if (ok && access != orvexd::Access::kNone && m->loggedOn.count(token) == 0) {
        Fail("a call that needs a logon succeeded on a connection that never logged on");
    }
    if (!ok) {
        return;
    }
    switch (role) {
        case Role::kConnect:
            if constexpr (std::is_same_v<Rep, pb::ConnectReply>) {
                if (rep.token().empty() || !m->liveTokens.insert(rep.token()).second) {
                    Fail("a connect answered an empty or reused token");
                }
                // The key alone is no logon; a user's password (or the local road) is.
                if constexpr (!std::is_same_v<Req, pb::OxrmConnect2Request>) {
                    m->loggedOn.insert(rep.token());
                }
            }
            break;
        case Role::kDisconnect:
            m->EndConnection(token);
            break;
        case Role::kRestart:
            m->liveTokens.clear();
            m->loggedOn.clear();
            m->liveSessions.clear();
            break;
        case Role::kOpenSession:
            if constexpr (std::is_same_v<Rep, pb::SubSessionReply>) {
                m->liveSessions.insert({token, rep.id(), kind});
            }
            break;
        case Role::kCloseSession:
            m->liveSessions.erase({token, ref->id(), kind});
            break;
        case Role::kOnConnection:
            if constexpr (std::is_same_v<Req, pb::VerifyPasswordRequest>) {
                m->loggedOn.insert(token);
            }
            break;
        case Role::kOnSession:
            break;
    }
}

// The journal's view of a client's text: cut as the journal cuts it, bytes
// that are not UTF-8 shown as U+FFFD.
std::string Shown(const std::string& text) {
    const nlohmann::json j = text.substr(0, orvexd::kMaxJournalTextBytes);
    return nlohmann::json::parse(j.dump(/*indent=*/-1, /*indent_char=*/' ', /*ensure_ascii=*/false,
                                        nlohmann::json::error_handler_t::replace))
        .get<std::string>();
}

// The record of the call just served: the journal's last line.
nlohmann::json LastRecord() {
    std::ifstream in(TheSetup().stateDir() / "journal.jsonl", std::ios::binary);
    std::string line;
    std::string last;
    while (std::getline(in, line)) {
        last = line;
    }
    return nlohmann::json::parse(last, nullptr, /*allow_exceptions=*/false);
}

uintmax_t JournalSize() {
    std::error_code error;
    const uintmax_t size =
        std::filesystem::file_size(TheSetup().stateDir() / "journal.jsonl", error);
    return error ? 0 : size;
}

using Texts = std::initializer_list<std::pair<std::string_view, const std::string*>>;

// The record of a logon holds the client's other texts as they were sent, and
// nothing of its password or key.
void CheckSecretKept(const std::string& secret, Texts texts) {
    const nlohmann::json record = LastRecord();
    if (!record.is_object() || !record.contains("call") || !record["call"].is_string() ||
        !record.contains("status") || !record["status"].is_number_integer()) {
        Fail("a journal line without its call and status");
    }
    const std::string needle = Shown(secret);
    for (const auto& item : record.items()) {
        const std::string& key = item.key();
        const nlohmann::json& value = item.value();
        if (key == "call" || !value.is_string()) {
            continue;
        }
        const auto& shown = value.get_ref<const std::string&>();
        const auto* text =
            std::find_if(texts.begin(), texts.end(), [&](const auto& t) { return t.first == key; });
        if (text != texts.end()) {
            if (shown != Shown(*text->second)) {
                Fail("the journal changed a text the client sent");
            }
        } else if (!needle.empty() && shown.find(needle) != std::string::npos) {
            Fail("the journal holds a password or key");
        }
    }
}

template <typename Req>
void CheckJournal(const Req& /*req*/) {}
void CheckJournal(const pb::InitConnectRequest& req) {
    CheckSecretKept(
        req.password(),
        {{"user", &req.user()}, {"domain", &req.domain()}, {"transport", &req.transport()}});
}
void CheckJournal(const pb::OxrmConnect2Request& req) {
    CheckSecretKept(req.app_key(), {{"appName", &req.app_name()}, {"appUser", &req.app_user()}});
}
void CheckJournal(const pb::VerifyPasswordRequest& req) {
    CheckSecretKept(req.password(), {});
}

class Runner {
public:
    explicit Runner(Service* service) : service_(service) {}

    void Run(Op op, uint8_t flags, std::string_view body);

private:
    template <typename Req, typename Rep>
    void Unary(grpc::Status (Service::*handler)(grpc::ServerContext*, const Req*, Rep*),
               std::string_view body, uint8_t flags, Role role, Kind kind = Kind::kNone) {
        Req req;
        // gRPC answers a request that does not parse (a string field that is
        // not UTF-8, ...) itself: no handler sees it.
        if (!req.ParseFromArray(body.data(), int(body.size()))) {
            return;
        }
        Fill(&req, memory_, flags, kind);
        Rep rep;
        grpc::ServerContext ctx;
        const uintmax_t journalBefore = JournalSize();
        if (!(service_->*handler)(&ctx, &req, &rep).ok()) {
            Fail("a handler failed its call");
        }
        if (rep.ByteSizeLong() > size_t(pb::kMaxMessageBytes)) {
            Fail("a reply larger than a message may be");
        }
        // A refused call of a caller that has not logged on may only be
        // counted for a later summary: then it has no record of its own.
        if (JournalSize() != journalBefore) {
            CheckJournal(req);
        }
        const orvexd::CallAccess* access = orvexd::AccessOfRpc(rpc_);
        if (access == nullptr) {
            Fail("an op whose RPC has no authorization decision");
        }
        Account(req, rep, role, kind, access->access, &memory_);
        Learn(rep, &memory_, kind);
    }

    void Download(std::string_view body, uint8_t flags);
    void AdvanceClock(std::string_view body);

    Service* service_;
    Memory memory_;
    std::string_view rpc_;  // of the op being run
};

// The client's side of a download stream: the messages of the input, then
// the end of the stream.
class ScriptedStream final : public Service::DownloadStream {
public:
    ScriptedStream(std::vector<pb::DownloadClientMessage> messages, bool broken)
        : messages_(std::move(messages)), broken_(broken) {}

    void SendInitialMetadata() override {}
    bool NextMessageSize(uint32_t* size) override {
        *size = uint32_t(pb::kMaxMessageBytes);
        return true;
    }
    bool Read(orvexd::DownloadFrame* frame) override {
        if (next_ >= messages_.size()) {
            return false;
        }
        // Through the wire form, as gRPC hands messages over.
        const std::string wire = messages_[next_++].SerializeAsString();
        google::protobuf::io::ArrayInputStream scan(wire.data(), int(wire.size()));
        const bool blocks = orvexd::CarriesBlocks(&scan);
        google::protobuf::io::ArrayInputStream in(wire.data(), int(wire.size()));
        return frame->Parse(&in, blocks);
    }
    bool Write(const pb::DownloadServerMessage& message, grpc::WriteOptions /*options*/) override {
        answers_.push_back(message);
        return !broken_;
    }

    const std::vector<pb::DownloadServerMessage>& answers() const { return answers_; }

private:
    std::vector<pb::DownloadClientMessage> messages_;
    size_t next_ = 0;
    bool broken_;
    std::vector<pb::DownloadServerMessage> answers_;
};

size_t TakeLength(std::string_view* in) {
    if (in->size() < 2) {
        *in = {};
        return 0;
    }
    const size_t length = size_t(uint8_t((*in)[0])) | (size_t(uint8_t((*in)[1])) << 8);
    in->remove_prefix(2);
    return std::min(length, in->size());
}

void Runner::Download(std::string_view body, uint8_t flags) {
    std::vector<pb::DownloadClientMessage> messages;
    while (!body.empty()) {
        const size_t length = TakeLength(&body);
        pb::DownloadClientMessage message;
        if (!message.ParseFromArray(body.data(), int(length))) {
            break;  // gRPC ends the stream at a message that does not parse
        }
        messages.push_back(std::move(message));
        body.remove_prefix(length);
    }
    std::string token;
    bool asked = false;
    if (!messages.empty() && messages.front().has_open()) {
        pb::DownloadOpen* open = messages.front().mutable_open();
        if ((flags & orvexd_fuzz::kUseToken) != 0) {
            open->set_token(memory_.token);
        }
        token = open->token();
        asked = open->acknowledge();
    }
    uint64_t sent = 0;
    for (const pb::DownloadClientMessage& message : messages) {
        sent += message.data().size();
        for (const std::string& block : message.blocks().block()) {
            sent += block.size();
        }
    }
    ScriptedStream stream(std::move(messages), (flags & orvexd_fuzz::kBrokenStream) != 0);
    const grpc::Status status = service_->Download(&stream);
    // Acknowledgements only when asked for, ever forward, never beyond the
    // bytes sent; the other answers are the open's and its end's.
    std::vector<pb::DownloadServerMessage> answers;
    uint64_t acknowledged = 0;
    for (const pb::DownloadServerMessage& answer : stream.answers()) {
        if (!answer.acknowledgement()) {
            answers.push_back(answer);
            continue;
        }
        if (!asked || answer.status() != 0 || answer.bytes() <= acknowledged ||
            answer.bytes() > sent) {
            Fail("a download acknowledged what it was not asked for or never got");
        }
        acknowledged = answer.bytes();
    }
    if (answers.size() > 2) {
        Fail("a download answered more than the open and its end");
    }
    if (answers.empty() || answers[0].status() != 0) {
        return;
    }
    if (memory_.liveTokens.count(token) == 0) {
        Fail("a download opened on a connection that is not open");
    }
    if (memory_.loggedOn.count(token) == 0) {
        Fail("a download opened on a connection that never logged on");
    }
    const std::string& jobId = answers[0].job_id();
    if (jobId.empty()) {
        Fail("an opened download has no job id");
    }
    memory_.job = jobId;
    const bool committed = status.ok() && answers.size() == 2 && answers[1].status() == 0 &&
                           answers[1].job_id() == jobId;
    std::error_code ec;
    if (!committed && fs::exists(TheSetup().stateDir() / "jobs" / (jobId + ".data"), ec)) {
        Fail("a download that did not commit left its data");
    }
}

void Runner::AdvanceClock(std::string_view body) {
    int64_t ms = 0;
    for (size_t i = 0; i < std::min<size_t>(body.size(), 4); ++i) {
        ms |= int64_t(uint8_t(body[i])) << (8 * i);
    }
    TheSetup().clock.SleepMs(ms);
}

void Runner::Run(Op op, uint8_t flags, std::string_view body) {
    rpc_ = orvexd_fuzz::kOps[size_t(op)].rpc;
    switch (op) {
        case Op::kOxrmConnect:
            return Unary(&Service::OxrmConnect, body, flags, Role::kConnect);
        case Op::kOxrmConnect2:
            return Unary(&Service::OxrmConnect2, body, flags, Role::kConnect);
        case Op::kInitConnect:
            return Unary(&Service::InitConnect, body, flags, Role::kConnect);
        case Op::kDictRead:
            return Unary(&Service::OxrmDictRead, body, flags, Role::kOnConnection);
        case Op::kInitDisconnect:
            return Unary(&Service::InitDisconnect, body, flags, Role::kDisconnect);
        case Op::kInitDisconnectFromServer:
            return Unary(&Service::InitDisconnectFromServer, body, flags, Role::kDisconnect);
        case Op::kAuthGetAuthIdEx:
            return Unary(&Service::AuthGetAuthIdEx, body, flags, Role::kOnConnection);
        case Op::kAuthVerifyPassword:
            return Unary(&Service::AuthVerifyPassword, body, flags, Role::kOnConnection);
        case Op::kAuthOpenSession:
            return Unary(&Service::AuthOpenSession, body, flags, Role::kOpenSession, Kind::kAuth);
        case Op::kAuthList:
            return Unary(&Service::AuthList, body, flags, Role::kOnSession, Kind::kAuth);
        case Op::kAuthCloseSession:
            return Unary(&Service::AuthCloseSession, body, flags, Role::kCloseSession, Kind::kAuth);
        case Op::kJobmOpenSession:
            return Unary(&Service::JobmOpenSession, body, flags, Role::kOpenSession, Kind::kJobm);
        case Op::kJobmCloseSession:
            return Unary(&Service::JobmCloseSession, body, flags, Role::kCloseSession, Kind::kJobm);
        case Op::kJobmGetNumJobs:
            return Unary(&Service::JobmGetNumJobs, body, flags, Role::kOnSession, Kind::kJobm);
        case Op::kJobmGetJobList:
            return Unary(&Service::JobmGetJobList, body, flags, Role::kOnSession, Kind::kJobm);
        case Op::kJobmGetJobAttribute:
            return Unary(&Service::JobmGetJobAttribute, body, flags, Role::kOnSession, Kind::kJobm);
        case Op::kJobmSetJobAttribute:
            return Unary(&Service::JobmSetJobAttribute, body, flags, Role::kOnSession, Kind::kJobm);
        case Op::kJobmPerformAction:
            return Unary(&Service::JobmPerformAction, body, flags, Role::kOnSession, Kind::kJobm);
        case Op::kServerGetInfo:
            return Unary(&Service::ServerGetInfo, body, flags, Role::kOnConnection);
        case Op::kServerRestart:
            return Unary(&Service::ServerRestart, body, flags, Role::kRestart);
        case Op::kServerReboot:
            return Unary(&Service::ServerReboot, body, flags, Role::kRestart);
        case Op::kDevGetInfo:
            return Unary(&Service::DevGetInfo, body, flags, Role::kOnConnection);
        case Op::kAttrOpenSession:
            return Unary(&Service::AttrOpenSession, body, flags, Role::kOpenSession, Kind::kAttr);
        case Op::kAttrGetDefault:
            return Unary(&Service::AttrGetDefault, body, flags, Role::kOnSession, Kind::kAttr);
        case Op::kAttrCloseSession:
            return Unary(&Service::AttrCloseSession, body, flags, Role::kCloseSession, Kind::kAttr);
        case Op::kFtOpenSession:
            return Unary(&Service::FtOpenSession, body, flags, Role::kOpenSession, Kind::kFt);
        case Op::kFtFileExists:
            return Unary(&Service::FtFileExists, body, flags, Role::kOnSession, Kind::kFt);
        case Op::kFtGetFileLength:
            return Unary(&Service::FtGetFileLength, body, flags, Role::kOnSession, Kind::kFt);
        case Op::kFtOpen:
            return Unary(&Service::FtOpen, body, flags, Role::kOnSession, Kind::kFt);
        case Op::kFtRead:
            return Unary(&Service::FtRead, body, flags, Role::kOnSession, Kind::kFt);
        case Op::kFtClose:
            return Unary(&Service::FtClose, body, flags, Role::kOnSession, Kind::kFt);
        case Op::kFtCloseSession:
            return Unary(&Service::FtCloseSession, body, flags, Role::kCloseSession, Kind::kFt);
        case Op::kLpOpenSession:
            return Unary(&Service::LpOpenSession, body, flags, Role::kOpenSession, Kind::kLp);
        case Op::kLpEnableHiddenLogicalPrinters:
            return Unary(&Service::LpEnableHiddenLogicalPrinters, body, flags, Role::kOnSession,
                         Kind::kLp);
        case Op::kLpGetNumLogicalPrinters:
            return Unary(&Service::LpGetNumLogicalPrinters, body, flags, Role::kOnSession,
                         Kind::kLp);
        case Op::kLpGetLogicalPrinterNameList:
            return Unary(&Service::LpGetLogicalPrinterNameList, body, flags, Role::kOnSession,
                         Kind::kLp);
        case Op::kLpCloseSession:
            return Unary(&Service::LpCloseSession, body, flags, Role::kCloseSession, Kind::kLp);
        case Op::kDownload:
            return Download(body, flags);
        case Op::kAdvanceClock:
            return AdvanceClock(body);
    }
}

// The state a previous input left: the journal and the installed patches.
void ResetState(const fs::path& stateDir) {
    std::error_code ec;
    fs::remove(stateDir / "journal.jsonl", ec);
    fs::remove(stateDir / orvexd_fuzz::kPatchFile, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup& setup = TheSetup();
    ResetState(setup.stateDir());
    setup.clock.Reset();
    Service service(setup.profile, setup.stateDir());
    std::string error;
    if (!service.Start(&error, Service::Worker::kCaller)) {
        Fail(error.c_str());
    }
    Runner runner(&service);
    std::string_view in(reinterpret_cast<const char*>(data), size);
    while (in.size() >= 2) {
        const auto number = uint8_t(in[0]);
        const auto flags = uint8_t(in[1]);
        in.remove_prefix(2);
        const size_t length = TakeLength(&in);
        // Not wrapped: a byte beyond the last op must not change its meaning
        // when an op is added.
        if (number < orvexd_fuzz::kOps.size()) {
            runner.Run(Op(number), flags, in.substr(0, length));
        }
        in.remove_prefix(length);
        // What the service's worker would have done by the next call.
        service.Tick();
    }
    return 0;
}
