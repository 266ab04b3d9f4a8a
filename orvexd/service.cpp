// The service's frame: start and stop, the job worker, faults, the journal,
// connections and sub-sessions. The calls themselves are in service_*.cpp,
// one file per family.
#include "orvexd/service.h"

#include <malloc.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "orvexd/access.h"
#include "orvexd/service_serve.h"
#include "platform/clock.h"
#include "platform/sha256.h"

namespace orvexd {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A client that never disconnects cannot make the server grow without end.
constexpr size_t kMaxSubSessions = 65536;
// The worker waits on workCv_ at most this long between ticks, so Tick runs about every 20 ms
// unless Stop wakes it sooner.
constexpr int kWorkerTickMs = 20;
// Tick sweeps idle connections at most once per second. ExpireIdleConnections stores lastSweepMs_
// itself, so a sweep started by NewConnection also pushes the next timed one back.
constexpr int64_t kSweepIntervalMs = 1000;
// While no download runs, the heap kept is given back this often.
constexpr int64_t kIdleTrimMs = 5000;

// Makes a connection token from 16 random bytes written as hex text. If RAND_bytes fails, it
// returns an empty string; NewConnection refuses that, and ConnectionOf never accepts an empty
// token.
std::string RandomToken() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return {};
    }
    return platform::HexText(bytes, sizeof bytes);
}

// A fault's wanted value matches when it equals the argument as JSON. It also matches when it is a
// string and the client's non-string argument dumps to exactly that text. For example, want "5"
// matches have 5, because 5 dumps as "5". Want 5 never matches have "5".
bool MatchValue(const json& want, const json& have) {
    if (want == have) {
        return true;
    }
    // A client's text need not be UTF-8; its dump must not throw.
    return want.is_string() && !have.is_string() &&
           want.get<std::string>() == have.dump(/*indent=*/-1, /*indent_char=*/' ',
                                                /*ensure_ascii=*/false,
                                                json::error_handler_t::replace);
}

// Every key in the fault's match object must be present in args and pass MatchValue. An empty
// match object therefore fits any arguments.
bool Matches(const Fault& f, const json& args) {
    for (const auto& [key, want] : f.match.items()) {
        auto it = args.find(key);
        if (it == args.end() || !MatchValue(want, *it)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string PeerHost(std::string_view peer) {
    size_t colon = peer.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == peer.size()) {
        return std::string(peer);
    }
    std::string_view port = peer.substr(colon + 1);
    bool digits =
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    return std::string(digits ? peer.substr(0, colon) : peer);
}

// Bounds a journal entry. Each top-level string longer than kMaxJournalTextBytes is cut to that
// many bytes. Each top-level array keeps its first kMaxJournalListEntries elements, and the
// strings among them are cut the same way. Deeper nesting is not visited. Any cut adds "cut": true
// to the entry.
json CutForJournal(json entry) {
    bool cut = false;
    auto text = [&](json& v) {
        if (v.is_string() && v.get_ref<const std::string&>().size() > kMaxJournalTextBytes) {
            v = v.get_ref<const std::string&>().substr(0, kMaxJournalTextBytes);
            cut = true;
        }
    };
    for (auto& [key, value] : entry.items()) {
        text(value);
        if (value.is_array()) {
            if (value.size() > kMaxJournalListEntries) {
                value.erase(value.begin() + kMaxJournalListEntries, value.end());
                cut = true;
            }
            for (auto& v : value) {
                text(v);
            }
        }
    }
    if (cut) {
        entry["cut"] = true;
    }
    return entry;
}

// Per-thread state of the call being served. CallScope sets it when a call starts and clears it
// when the call ends. ConnectionOf and NoteLogon set fields on it during the call.
CallState& CurrentCall() {
    thread_local CallState state;
    return state;
}

// Replaces the thread's call state with a fresh one that carries only the peer's host (empty
// without a context). Nothing from an earlier call on this thread survives into this one.
CallScope::CallScope(const grpc::ServerContext* ctx) {
    CurrentCall() = CallState{ctx != nullptr ? PeerHost(ctx->peer()) : std::string()};
}

CallScope::~CallScope() {
    CurrentCall() = CallState{};
}

bool IsLoopbackPeer(std::string_view peer) {
    return StartsWith(peer, "ipv4:127.") || StartsWith(peer, "ipv6:[::1]:") ||
           StartsWith(peer, "ipv6:[::ffff:127.");
}

// faultLeft_ runs parallel to profile_.faults, index by index, and holds each fault's remaining
// count (-1 means unlimited). TakeFault reads and lowers it.
Service::Service(Profile profile, fs::path stateDir)
    : profile_(std::move(profile)),
      stateDir_(std::move(stateDir)),
      files_(stateDir_ / "files"),
      jobs_(profile_.processing, [this](Job& job) { Install(job); }) {
    for (const auto& pj : profile_.jobs) {
        jobs_.AddProfileJob(pj);
    }
    for (const auto& f : profile_.faults) {
        faultLeft_.push_back(f.count);
    }
    // The generated Download parses every message afresh; ours reads frames.
    // The methods are registered in the order of the service's descriptor.
    const int download = pb::DownloadClientMessage::descriptor()
                             ->file()
                             ->FindServiceByName("OrvexServer")
                             ->FindMethodByName("Download")
                             ->index();
    using Handler =
        grpc::internal::BidiStreamingHandler<Service, DownloadFrame, pb::DownloadServerMessage>;
    // gRPC takes the handler over.
    MarkMethodStreamed(
        download,
        std::make_unique<Handler>(
            [](Service* service, grpc::ServerContext* context,
               grpc::ServerReaderWriter<pb::DownloadServerMessage, DownloadFrame>* stream) {
                return service->Download(context, stream);
            },
            this)
            .release());
    // An older orvexd, as the profile plays it: gRPC itself answers these
    // UNIMPLEMENTED. The profile checked each name against the table.
    const auto* service =
        pb::DownloadClientMessage::descriptor()->file()->FindServiceByName("OrvexServer");
    // Each withoutCalls name is looked up in the access table to find its RPC. That method is then
    // marked generic, which leaves it without a typed handler.
    for (const std::string& call : profile_.withoutCalls) {
        MarkMethodGeneric(service->FindMethodByName(std::string(AccessOfCall(call)->rpc))->index());
    }
}

// Stop can run both explicitly and here. The join is guarded by joinable(), so the second run does
// not join again.
Service::~Service() {
    Stop();
}

// The jobs directory is made and emptied first, then files are seeded, then the journal is opened.
// The worker thread starts last, so Tick never runs before these are ready. With any other Worker
// value, no thread is started here.
bool Service::Start(std::string* error, Worker worker) {
    std::error_code ec;
    fs::create_directories(stateDir_ / "jobs", ec);
    if (ec) {
        *error = "cannot create state directory " + stateDir_.string() + ": " + ec.message();
        return false;
    }
    // Data of jobs that were being received when a previous server stopped.
    std::vector<fs::path> stale;
    // Paths are gathered first and removed afterwards, so the directory is not changed under the
    // iterator. A listing error just ends the scan, and removal errors are ignored.
    for (fs::directory_iterator it(stateDir_ / "jobs", ec), end; !ec && it != end;
         it.increment(ec)) {
        stale.push_back(it->path());
    }
    for (const auto& path : stale) {
        fs::remove(path, ec);
    }
    if (!files_.Seed(profile_.files, error)) {
        return false;
    }
    if (!journal_.Open(stateDir_ / "journal.jsonl")) {
        *error = "cannot open " + (stateDir_ / "journal.jsonl").string();
        return false;
    }
    if (worker == Worker::kThread) {
        worker_ = std::thread([this] { Work(); });
    }
    return true;
}

// Flushes every pending refused-call summary first, whatever its window. It then sets stopping_
// under workMutex_, so the worker cannot miss it between its check and its wait. Last, it joins
// the worker.
void Service::Stop() {
    try {
        FlushRefused(platform::NowMs(), /*all=*/true);
    } catch (const std::exception&) {
        // memory: the last counts are lost, nothing else
    }
    {
        std::lock_guard lock(workMutex_);
        stopping_ = true;
    }
    workCv_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
}

// Holds workMutex_ except while waiting, so Tick runs with it held. Stop therefore blocks until
// the current tick ends before it can set stopping_.
void Service::Work() {
    std::unique_lock wait(workMutex_);
    while (!stopping_) {
        workCv_.wait_for(wait, std::chrono::milliseconds(kWorkerTickMs));
        Tick();
    }
}

// Under mutex_, it advances jobs, expires downloads, sweeps idle connections once per
// kSweepIntervalMs, and decides whether to trim the heap. An exception is printed and ends that
// part of the tick. malloc_trim and the refused-call flush run after mutex_ is released.
void Service::Tick() {
    bool trim = false;
    {
        std::lock_guard lock(mutex_);
        try {
            const int64_t now = platform::NowMs();
            jobs_.Advance(now);
            ExpireDownloads(now);
            if (now - lastSweepMs_ >= kSweepIntervalMs) {
                ExpireIdleConnections(now);
            }
            // Any running download keeps moving the idle clock forward. For example, if the last
            // download is gone by 10000 ms, the first trim comes at the first tick at or after
            // 15000 ms, then every 5000 ms while idle.
            if (!downloads_.empty()) {
                lastBusyOrTrimMs_ = now;
            } else if (now - lastBusyOrTrimMs_ >= kIdleTrimMs) {
                lastBusyOrTrimMs_ = now;
                trim = true;
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "orvexd: job worker: %s\n", e.what());
        }
    }
    // The heap kept for downloads (and what many connections left behind,
    // such as TLS handshakes) goes back to the kernel once the server idles.
    if (trim) {
        malloc_trim(0);
    }
    // The journal is written outside the state lock, as for every call.
    try {
        FlushRefused(platform::NowMs(), /*all=*/false);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvexd: job worker: %s\n", e.what());
    }
}

// Every journal line written by the service passes through CutForJournal.
void Service::Record(json entry) {
    journal_.Write(CutForJournal(std::move(entry)));
}

// Journals at most one refused call per peer host per kRefusedJournalWindowMs. Later refused calls
// in that window only raise the count, which FlushRefused writes as one summary. For example: a
// call at t=0 is journalled, three more in the window give count 3, and the summary says 3. Once
// kMaxRefusedPeersTracked hosts are tracked, new hosts share the empty-key entry, reported as
// "others".
void Service::RecordRefused(json entry, const std::string& peerHost) {
    const int64_t now = platform::NowMs();
    {
        std::lock_guard lock(refusedMutex_);
        auto it = refused_.find(peerHost);
        if (it != refused_.end() && now - it->second.windowStartMs < kRefusedJournalWindowMs) {
            ++it->second.count;
            return;
        }
        if (it == refused_.end() && refused_.size() >= kMaxRefusedPeersTracked) {
            // The many others share one count.
            ++refused_.try_emplace(std::string(), RefusedCalls{now, 0}).first->second.count;
            return;
        }
    }
    // The summary of this peer's window that is over goes first.
    FlushRefused(now, /*all=*/false);
    {
        std::lock_guard lock(refusedMutex_);
        // try_emplace keeps an entry another thread may have added after the lock was dropped.
        refused_.try_emplace(peerHost, RefusedCalls{now, 0});
    }
    Record(std::move(entry));
}

// Summaries are collected under refusedMutex_ and written after it is released, so no journal
// write happens under that lock. With all=true, every window ends now. A window with count 0 is
// dropped silently, because its one call was already journalled.
void Service::FlushRefused(int64_t nowMs, bool all) {
    std::vector<json> summaries;
    {
        std::lock_guard lock(refusedMutex_);
        for (auto it = refused_.begin(); it != refused_.end();) {
            if (!all && nowMs - it->second.windowStartMs < kRefusedJournalWindowMs) {
                ++it;
                continue;
            }
            if (it->second.count > 0) {
                summaries.push_back({{"call", "refused calls"},
                                     {"peer", it->first.empty() ? "others" : it->first},
                                     {"count", it->second.count},
                                     {"ms", nowMs - it->second.windowStartMs}});
            }
            it = refused_.erase(it);
        }
    }
    for (json& summary : summaries) {
        Record(std::move(summary));
    }
}

// Scans faults in profile order and returns the first one that fits. It must have count left and
// be of the kind wants selects. Its call must match (an empty call accepts any fault's call), and
// its arguments must fit. A positive count is lowered: count 2 fires twice, then is skipped as 0.
// A count of -1 never runs out.
const Fault* Service::TakeFault(const std::string& call, const json& args,
                                bool (*wants)(const Fault&)) {
    for (size_t i = 0; i < profile_.faults.size(); ++i) {
        const Fault& f = profile_.faults[i];
        if (faultLeft_[i] == 0 || !wants(f)) {
            continue;
        }
        if (!call.empty() && f.call != call) {
            continue;
        }
        if (!Matches(f, args)) {
            continue;
        }
        if (faultLeft_[i] > 0) {
            --faultLeft_[i];
        }
        return &f;
    }
    return nullptr;
}

std::optional<StatusCode> Service::ForcedStatus(const std::string& call, const json& args) {
    std::lock_guard lock(mutex_);
    // Only faults that set a status are considered. A drop or never-finish fault on the same call
    // keeps its count for its own check.
    const Fault* f = TakeFault(call, args, [](const Fault& x) { return x.status.has_value(); });
    if (!f) {
        return std::nullopt;
    }
    // A profile may force any status, also one the protocol does not name.
    return static_cast<StatusCode>(*f->status);
}

// Connections and sub-sessions ------------------------------------------------

StatusCode Service::ConnectionOf(const std::string& token, Connection** c) {
    // An empty token is refused even if one is stored. A found connection gets its idle clock
    // reset, which keeps ExpireIdleConnections away from it. The thread's call state also learns
    // whether the connection logged on.
    auto it = connections_.find(token);
    if (token.empty() || it == connections_.end()) {
        return StatusCode::kNotConnected;
    }
    it->second.lastUsedMs = platform::NowMs();
    *c = &it->second;
    CurrentCall().loggedOn = it->second.loggedOn;
    return StatusCode::kOk;
}

// A sub-session must belong to the same token and be of the expected kind. An unknown id and a
// mismatch both give kNotConnected. The connection's idle clock is reset even when this check
// fails.
StatusCode Service::SessionOf(const pb::SubSessionRef& ref, Kind kind, SubSession** s,
                              Connection** c) {
    StatusCode status = ConnectionOf(ref.token(), c);
    if (status != StatusCode::kOk) {
        return status;
    }
    auto it = sessions_.find(ref.id());
    if (it == sessions_.end() || it->second.token != ref.token() || it->second.kind != kind) {
        return StatusCode::kNotConnected;
    }
    *s = &it->second;
    return StatusCode::kOk;
}

// Any of three limits gives kFailure. The first is the global table size. The second is this
// connection's own cap, which is smaller before logon. The third is the peer host's share, summed
// over all its connections, which PeerShare sets from the table's current size. Ids come from a
// counter that only increases.
StatusCode Service::OpenSubSession(const std::string& token, Connection& c, Kind kind,
                                   uint64_t* id) {
    // A connection that never logged on needs a few at most (the logon
    // itself); one peer holds its share of the table.
    const size_t perConnection =
        c.loggedOn ? kMaxSubSessionsPerConnection : kMaxSubSessionsWithoutLogon;
    if (sessions_.size() >= kMaxSubSessions || c.subSessions >= perConnection) {
        return StatusCode::kFailure;
    }
    size_t fromPeer = 0;
    // Linear in the number of connections.
    for (const auto& [other, oc] : connections_) {
        fromPeer += oc.peerHost == c.peerHost ? oc.subSessions : 0;
    }
    if (fromPeer >= PeerShare(sessions_.size(), kMaxSubSessions)) {
        return StatusCode::kFailure;
    }
    *id = nextSession_++;
    sessions_[*id] = SubSession{token, kind, /*hidden=*/false};
    ++c.subSessions;
    return StatusCode::kOk;
}

void Service::ServeOpenSubSession(const char* call, const pb::ConnectionRef& req, Kind kind,
                                  pb::SubSessionReply* rep) {
    // The reply's id stays 0 unless OpenSubSession succeeded.
    uint64_t id = 0;
    rep->set_status(
        ToWire(ServeConnection(call, json::object(), req.token(), {}, [&](Connection& c, json&) {
            return OpenSubSession(req.token(), c, kind, &id);
        })));
    rep->set_id(id);
}

void Service::ServeCloseSubSession(const char* call, const pb::SubSessionRef& req, Kind kind,
                                   pb::Status* rep) {
    rep->set_status(ToWire(
        ServeSession(call, json::object(), req, kind, {}, [&](SubSession&, Connection& c, json&) {
            // Erasing by id and lowering c.subSessions together keep the per-connection count in
            // step with OpenSubSession's increment.
            sessions_.erase(req.id());
            --c.subSessions;
            return StatusCode::kOk;
        })));
}

// Calls missing from the access table are denied. kAdmin needs both logon and MayAct. The last
// return covers an access value outside the three cases.
StatusCode Service::Authorize(std::string_view call, const Connection& c) const {
    const CallAccess* entry = AccessOfCall(call);
    if (entry == nullptr) {
        return StatusCode::kAccessDenied;  // a call nobody decided on is nobody's
    }
    switch (entry->access) {
        case Access::kNone:
            return StatusCode::kOk;
        case Access::kLoggedOn:
            return c.loggedOn ? StatusCode::kOk : StatusCode::kAccessDenied;
        case Access::kAdmin:
            return c.loggedOn && MayAct(c) ? StatusCode::kOk : StatusCode::kAccessDenied;
    }
    return StatusCode::kAccessDenied;
}

bool Service::MayAct(const Connection& c) const {
    if (!profile_.userAuthentication || c.local) {
        return true;
    }
    if (c.user < 0 || size_t(c.user) >= profile_.users.size()) {
        return false;
    }
    const auto& groups = profile_.users[size_t(c.user)].groups;
    return std::any_of(groups.begin(), groups.end(),
                       [](const std::string& g) { return EqualNoCase(g, "Administrators"); });
}

// There are two kinds of limit. kMaxConnections applies to all connections. Connections not logged
// on also face kMaxConnectionsWithoutLogon in total and a per-host share from PeerShare. If any
// limit is hit, idle connections are swept and the counts are taken again before deciding.
StatusCode Service::NewConnection(bool local, int user, bool loggedOn, const std::string& peer,
                                  std::string* token) {
    const int64_t now = platform::NowMs();
    std::string host = PeerHost(peer);
    size_t withoutLogon = 0;
    size_t peerWithoutLogon = 0;
    auto count = [&] {
        withoutLogon = 0;
        peerWithoutLogon = 0;
        for (const auto& [t, c] : connections_) {
            if (!c.loggedOn) {
                ++withoutLogon;
                peerWithoutLogon += c.peerHost == host ? 1 : 0;
            }
        }
    };
    count();
    const bool full = connections_.size() >= kMaxConnections ||
                      (!loggedOn && withoutLogon >= kMaxConnectionsWithoutLogon);
    if (full ||
        (!loggedOn && peerWithoutLogon >= PeerShare(withoutLogon, kMaxConnectionsWithoutLogon))) {
        ExpireIdleConnections(now);
        count();
    }
    // The per-host test comes before eviction, so a host over its share cannot make room by
    // evicting others.
    if (!loggedOn && peerWithoutLogon >= PeerShare(withoutLogon, kMaxConnectionsWithoutLogon)) {
        return StatusCode::kFailure;
    }
    if (connections_.size() >= kMaxConnections ||
        (!loggedOn && withoutLogon >= kMaxConnectionsWithoutLogon)) {
        // A connection that logged on may take the room of any that never
        // did; one that has not yet, only from a peer holding more.
        if (!EvictWithoutLogon(loggedOn ? std::string() : host)) {
            return StatusCode::kFailure;
        }
    }
    *token = RandomToken();
    if (token->empty()) {
        return StatusCode::kFailure;
    }
    Connection c;
    c.local = local;
    c.user = user;
    c.loggedOn = loggedOn;
    c.peerHost = std::move(host);
    c.createdMs = now;
    c.lastUsedMs = now;
    connections_[*token] = std::move(c);
    return StatusCode::kOk;
}

// Finds the host holding the most connections not logged on and ends its oldest one by createdMs.
// Ties go to the first host in map order. With a non-empty peerHost, eviction needs that host to
// hold at least two fewer than the leader. For example, with a leader at 5, holding 3 evicts (3+1
// < 5), while holding 4 is refused. A host holding none is not checked.
bool Service::EvictWithoutLogon(const std::string& peerHost) {
    std::map<std::string, size_t> perPeer;
    for (const auto& [t, c] : connections_) {
        if (!c.loggedOn) {
            ++perPeer[c.peerHost];
        }
    }
    const auto most =
        std::max_element(perPeer.begin(), perPeer.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    if (most == perPeer.end()) {
        return false;
    }
    if (!peerHost.empty()) {
        const auto own = perPeer.find(peerHost);
        if (own != perPeer.end() && own->second + 1 >= most->second) {
            return false;
        }
    }
    const std::string* oldest = nullptr;
    int64_t oldestMs = 0;
    for (const auto& [t, c] : connections_) {
        if (!c.loggedOn && c.peerHost == most->first &&
            (oldest == nullptr || c.createdMs < oldestMs)) {
            oldest = &t;
            oldestMs = c.createdMs;
        }
    }
    if (oldest == nullptr) {
        return false;
    }
    // The token is copied because EndConnection may remove the map entry that oldest points into.
    static_cast<void>(EndConnection(std::string(*oldest)));
    return true;
}

// Records the sweep time even when expiry is off, so Tick's interval still holds. A connection
// idle strictly longer than the limit is removed along with all its sub-sessions. For example, 600
// s gives 600000 ms, so a connection last used at 0 goes at the first sweep after 600000.
void Service::ExpireIdleConnections(int64_t nowMs) {
    lastSweepMs_ = nowMs;
    if (profile_.connectionIdleSeconds <= 0) {
        return;
    }
    const auto idleMs = int64_t(profile_.connectionIdleSeconds * 1000.0);
    std::set<std::string> idle;
    for (const auto& [token, c] : connections_) {
        if (nowMs - c.lastUsedMs > idleMs) {
            idle.insert(token);
        }
    }
    if (idle.empty()) {
        return;
    }
    std::erase_if(sessions_, [&](const auto& s) { return idle.count(s.second.token) != 0; });
    for (const auto& token : idle) {
        connections_.erase(token);
    }
}

namespace {

// Throttle key built from the user name and the peer host.
std::string LogonKey(const std::string& user, const std::string& peerHost) {
    return user + '\n' + peerHost;
}

}  // namespace

// No record, a window older than kLogonWindowMs (which is dropped), or fewer than
// kLogonFailuresAllowed failures lets the attempt go at once. Otherwise attempts are spaced
// kLogonDelayMs apart, each taking the next free slot. Three attempts at one instant wait 0, one
// delay and two delays. A slot more than kMaxLogonWaitMs away refuses the attempt. The sleep
// happens outside mutex_.
bool Service::WaitForLogon(const std::string& user, const std::string& peerHost) {
    int64_t waitMs = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = logonFailures_.find(LogonKey(user, peerHost));
        if (it == logonFailures_.end()) {
            return true;
        }
        LogonFailures& f = it->second;
        const int64_t now = platform::NowMs();
        if (now - f.windowStartMs > kLogonWindowMs) {
            logonFailures_.erase(it);
            return true;
        }
        if (f.count < kLogonFailuresAllowed) {
            return true;
        }
        const int64_t slot = std::max(now, f.nextCheckMs);
        if (slot - now > kMaxLogonWaitMs) {
            return false;
        }
        f.nextCheckMs = slot + kLogonDelayMs;
        waitMs = slot - now;
    }
    if (waitMs > 0) {
        platform::SleepMs(waitMs);
    }
    return true;
}

// Only the profile's user names are tracked, so unknown names cannot fill the table. Success
// clears the record. A failure counts in a window that restarts when it is empty or over.
void Service::NoteLogon(const std::string& user, const std::string& peerHost, bool ok) {
    const bool known = std::any_of(profile_.users.begin(), profile_.users.end(),
                                   [&](const User& u) { return u.name == user; });
    if (!known) {
        return;  // only the profile's users
    }
    const std::string key = LogonKey(user, peerHost);
    if (ok) {
        logonFailures_.erase(key);
        return;
    }
    // A checked wrong password is journalled: the throttle bounds how often.
    CurrentCall().journalAlways = true;
    const int64_t now = platform::NowMs();
    // The table is only trimmed for a new key. Expired windows go first, and if it is still full,
    // the entry with the oldest window start goes.
    if (logonFailures_.size() >= kMaxLogonFailureEntries && logonFailures_.count(key) == 0) {
        // Guessers from many addresses cannot grow the table without end:
        // windows that are over go first, else the oldest.
        std::erase_if(logonFailures_,
                      [&](const auto& e) { return now - e.second.windowStartMs > kLogonWindowMs; });
        if (logonFailures_.size() >= kMaxLogonFailureEntries) {
            logonFailures_.erase(std::min_element(
                logonFailures_.begin(), logonFailures_.end(), [](const auto& a, const auto& b) {
                    return a.second.windowStartMs < b.second.windowStartMs;
                }));
        }
    }
    LogonFailures& f = logonFailures_[key];
    if (f.count == 0 || now - f.windowStartMs > kLogonWindowMs) {
        f.windowStartMs = now;
        f.count = 0;
    }
    ++f.count;
}

// While downUntilMs_ lies ahead, the server answers unreachable before looking at the version.
// Otherwise only the exact current protocol version passes.
StatusCode Service::ConnectGate(uint32_t version) const {
    if (platform::NowMs() < downUntilMs_) {
        return StatusCode::kUnreachable;
    }
    if (version != pb::VERSION_CURRENT) {
        return StatusCode::kProtocolMismatch;
    }
    return StatusCode::kOk;
}

// Exact, case-sensitive name match against the profile's logical printers, hidden ones included.
bool Service::QueueExists(const std::string& queue) const {
    return std::any_of(profile_.logicalPrinters.begin(), profile_.logicalPrinters.end(),
                       [&](const LogicalPrinter& lp) { return lp.name == queue; });
}

}  // namespace orvexd
