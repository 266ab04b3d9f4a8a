// The emulated Orvex print server: one gRPC service answering every call of
// the client library from a profile and a state directory.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvexd/download_frame.h"
#include "orvexd/jobs.h"
#include "orvexd/profile.h"
#include "orvexd/storage.h"
#include "protocol/orvex.grpc.pb.h"
#include "protocol/status.h"

namespace orvexd {

namespace pb = ::orvex::protocol;

// True for a gRPC peer text of a loopback address ("ipv4:127.0.0.1:5000",
// "ipv6:[::1]:5000", "ipv6:[::ffff:127.0.0.1]:5000"): the local road is
// open to those only.
bool IsLoopbackPeer(std::string_view peer);

// Longest text accepted in any request field; longer answers kInvalidArgument.
inline constexpr size_t kMaxTextBytes = ::orvex::protocol::kMaxTextBytes;
// The journal keeps at most this much of a text and this many entries of a
// list; a record that lost some says "cut": true.
inline constexpr size_t kMaxJournalTextBytes = 256;
inline constexpr size_t kMaxJournalListEntries = 16;
// Open connections in all; those that never logged on hold at most half of
// them. A connection that logged on (or the local road) is never refused for
// room held by connections that never did: the oldest of those, from the
// peer holding most, makes room.
inline constexpr size_t kMaxConnections = 4096;
inline constexpr size_t kMaxConnectionsWithoutLogon = kMaxConnections / 2;
inline constexpr size_t kMaxSubSessionsPerConnection = 64;
inline constexpr size_t kMaxSubSessionsWithoutLogon = 4;
// Places of downloads at once, and what one peer address may hold of them:
// taken once a stream's open has come with a connection allowed to download
// (each holds a thread). One peer beyond its share is refused at its open.
inline constexpr size_t kMaxDownloadsPerPeer = 64;
inline constexpr size_t kMaxDownloads = kMaxDownloadsPerPeer + 8;
// Streams whose open has not come yet have their own small pool; when it is
// full, a newcomer from another peer ends the oldest stream of the peer
// holding most, or is refused at once with RESOURCE_EXHAUSTED.
inline constexpr size_t kMaxWaitingDownloads = 16;
// What one peer address may hold of a table with `used` of `capacity`
// taken: half while the table is less than half full, then a quarter.
constexpr size_t PeerShare(size_t used, size_t capacity) {
    return used < capacity / 2 ? capacity / 2 : capacity / 4;
}
// Refused calls of callers that never logged on: per peer address the first
// of each second is journalled, the rest counted in one summary record
// ({"call": "refused calls", "peer", "count"}) when the second is over.
inline constexpr int64_t kRefusedJournalWindowMs = 1000;
inline constexpr size_t kMaxRefusedPeersTracked = 1024;
// Largest reply the server builds (the job list); larger answers kFailure.
inline constexpr size_t kMaxReplyBytes = 4 << 20;
// Failed logons: after kLogonFailuresAllowed wrong passwords for a user from
// one peer address within kLogonWindowMs, that user's attempts from that
// address are checked at most once per kLogonDelayMs; one that would wait
// longer than kMaxLogonWaitMs is refused unchecked. Guesses from one address
// never slow the user down at another.
inline constexpr int kLogonFailuresAllowed = 5;
inline constexpr int64_t kLogonWindowMs = 60000;
inline constexpr int64_t kLogonDelayMs = 1000;
inline constexpr int64_t kMaxLogonWaitMs = 3000;
inline constexpr size_t kMaxLogonFailureEntries = 4096;

// The host part of a gRPC peer text ("ipv4:127.0.0.1:5000" -> "ipv4:127.0.0.1").
std::string PeerHost(std::string_view peer);

// The journal's copy of a record: long texts and lists cut, marked "cut": true.
nlohmann::json CutForJournal(nlohmann::json entry);
// Largest download block and file-transfer read.
inline constexpr size_t kMaxBlockBytes = ::orvex::protocol::kMaxBlockBytes;
inline constexpr size_t kMaxReadBytes = 1 << 20;
// What gRPC's buffers (the receive windows of all connections) may hold
// together, and the largest HTTP/2 frame we take (see main.cpp and README.md).
inline constexpr size_t kTransportMemoryBytes = size_t{64} << 20;
inline constexpr int kMaxFrameBytes = 1 << 20;

class Service final : public orvex::protocol::OrvexServer::Service {
public:
    Service(Profile profile, std::filesystem::path stateDir);
    ~Service() override;
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Who moves jobs on and ends idle connections: the service's own worker
    // thread, or the caller through Tick() (the fuzz harness, which makes a
    // fresh service per input and wants no thread).
    enum class Worker { kThread, kCaller };
    // Prepares the state directory (seeds files, opens the journal) and starts
    // the job worker. False with *error when the state cannot be prepared.
    bool Start(std::string* error, Worker worker = Worker::kThread);
    void Stop();

    grpc::Status OxrmConnect(grpc::ServerContext* ctx, const pb::OxrmConnectRequest* req,
                             pb::ConnectReply* rep) override;
    grpc::Status OxrmConnect2(grpc::ServerContext* ctx, const pb::OxrmConnect2Request* req,
                              pb::ConnectReply* rep) override;
    grpc::Status OxrmDictRead(grpc::ServerContext* ctx, const pb::DictReadRequest* req,
                              pb::TextReply* rep) override;
    grpc::Status InitConnect(grpc::ServerContext* ctx, const pb::InitConnectRequest* req,
                             pb::ConnectReply* rep) override;
    grpc::Status InitDisconnect(grpc::ServerContext* ctx, const pb::ConnectionRef* req,
                                pb::Status* rep) override;
    grpc::Status InitDisconnectFromServer(grpc::ServerContext* ctx, const pb::ConnectionRef* req,
                                          pb::Status* rep) override;
    grpc::Status AuthGetAuthIdEx(grpc::ServerContext* ctx, const pb::AuthIdRequest* req,
                                 pb::AuthIdReply* rep) override;
    grpc::Status AuthVerifyPassword(grpc::ServerContext* ctx, const pb::VerifyPasswordRequest* req,
                                    pb::Status* rep) override;
    grpc::Status AuthOpenSession(grpc::ServerContext* ctx, const pb::ConnectionRef* req,
                                 pb::SubSessionReply* rep) override;
    grpc::Status AuthList(grpc::ServerContext* ctx, const pb::AuthListRequest* req,
                          pb::CountReply* rep) override;
    grpc::Status AuthCloseSession(grpc::ServerContext* ctx, const pb::SubSessionRef* req,
                                  pb::Status* rep) override;
    grpc::Status JobmOpenSession(grpc::ServerContext* ctx, const pb::ConnectionRef* req,
                                 pb::SubSessionReply* rep) override;
    grpc::Status JobmCloseSession(grpc::ServerContext* ctx, const pb::SubSessionRef* req,
                                  pb::Status* rep) override;
    grpc::Status JobmGetNumJobs(grpc::ServerContext* ctx, const pb::SubSessionRef* req,
                                pb::CountReply* rep) override;
    grpc::Status JobmGetJobList(grpc::ServerContext* ctx, const pb::JobListRequest* req,
                                pb::JobListReply* rep) override;
    grpc::Status JobmGetJobAttribute(grpc::ServerContext* ctx, const pb::JobAttributeRequest* req,
                                     pb::TextReply* rep) override;
    grpc::Status JobmSetJobAttribute(grpc::ServerContext* ctx, const pb::JobAttributeRequest* req,
                                     pb::Status* rep) override;
    grpc::Status JobmPerformAction(grpc::ServerContext* ctx, const pb::JobActionRequest* req,
                                   pb::Status* rep) override;
    grpc::Status ServerGetInfo(grpc::ServerContext* ctx, const pb::ConnectionRef* req,
                               pb::ServerInfoReply* rep) override;
    grpc::Status ServerRestart(grpc::ServerContext* ctx, const pb::ConnectionRef* req,
                               pb::Status* rep) override;
    grpc::Status ServerReboot(grpc::ServerContext* ctx, const pb::ConnectionRef* req,
                              pb::Status* rep) override;
    grpc::Status DevGetInfo(grpc::ServerContext* ctx, const pb::DeviceInfoRequest* req,
                            pb::DeviceInfoReply* rep) override;
    grpc::Status AttrOpenSession(grpc::ServerContext* ctx, const pb::ConnectionRef* req,
                                 pb::SubSessionReply* rep) override;
    grpc::Status AttrGetDefault(grpc::ServerContext* ctx, const pb::AttrGetRequest* req,
                                pb::TextReply* rep) override;
    grpc::Status AttrCloseSession(grpc::ServerContext* ctx, const pb::SubSessionRef* req,
                                  pb::Status* rep) override;
    grpc::Status FtOpenSession(grpc::ServerContext* ctx, const pb::ConnectionRef* req,
                               pb::SubSessionReply* rep) override;
    grpc::Status FtFileExists(grpc::ServerContext* ctx, const pb::FilePathRequest* req,
                              pb::FileExistsReply* rep) override;
    grpc::Status FtGetFileLength(grpc::ServerContext* ctx, const pb::FilePathRequest* req,
                                 pb::FileLengthReply* rep) override;
    grpc::Status FtOpen(grpc::ServerContext* ctx, const pb::FilePathRequest* req,
                        pb::Status* rep) override;
    grpc::Status FtRead(grpc::ServerContext* ctx, const pb::FileReadRequest* req,
                        pb::FileReadReply* rep) override;
    grpc::Status FtClose(grpc::ServerContext* ctx, const pb::FilePathRequest* req,
                         pb::Status* rep) override;
    grpc::Status FtCloseSession(grpc::ServerContext* ctx, const pb::SubSessionRef* req,
                                pb::Status* rep) override;
    grpc::Status LpOpenSession(grpc::ServerContext* ctx, const pb::ConnectionRef* req,
                               pb::SubSessionReply* rep) override;
    grpc::Status LpEnableHiddenLogicalPrinters(grpc::ServerContext* ctx,
                                               const pb::SubSessionRef* req,
                                               pb::Status* rep) override;
    grpc::Status LpGetNumLogicalPrinters(grpc::ServerContext* ctx, const pb::SubSessionRef* req,
                                         pb::CountReply* rep) override;
    grpc::Status LpGetLogicalPrinterNameList(grpc::ServerContext* ctx, const pb::SubSessionRef* req,
                                             pb::PrinterNamesReply* rep) override;
    grpc::Status LpCloseSession(grpc::ServerContext* ctx, const pb::SubSessionRef* req,
                                pb::Status* rep) override;
    // Download is served through frames (download_frame.h): the constructor
    // puts its handler in place of the generated one, which stays unused.
    using orvex::protocol::OrvexServer::Service::Download;
    using DownloadStream =
        grpc::ServerReaderWriterInterface<pb::DownloadServerMessage, DownloadFrame>;
    grpc::Status Download(grpc::ServerContext* ctx, DownloadStream* stream);
    // A download on any stream: Download's own work, for callers in process
    // (the fuzz harness) that have no gRPC call.
    grpc::Status Download(DownloadStream* stream);

    // What the job worker does on each tick: the job transitions due now, the
    // end of download streams kept waiting too long and, once a second, the
    // end of idle connections. For callers that move a
    // fake clock and want its effects before their next call.
    void Tick();

private:
    enum class Kind { Auth, Jobm, Attr, Ft, Lp };
    struct Connection {
        bool local = false;
        int user = -1;          // index into the profile's users once authenticated
        bool loggedOn = false;  // a user logged on, or the local road, or no logon needed
        std::string peerHost;
        int64_t createdMs = 0;
        int64_t lastUsedMs = 0;  // its last call, or the last block of a download on it
        size_t subSessions = 0;
    };
    // A download stream in progress, from its start to its end.
    struct ActiveDownload {
        grpc::ServerContext* context = nullptr;  // none in process: ended at its next message
        std::string peerHost;
        int64_t startedMs = 0;
        bool placed = false;  // holds one of the kMaxDownloads places
        int64_t waitingSinceMs = 0;
        bool waiting = true;   // for the client's next message
        bool opened = false;   // its first message came
        bool expired = false;  // cancelled by the server: the client kept it waiting too long
    };
    struct LogonFailures {
        int64_t windowStartMs = 0;
        int count = 0;
        int64_t nextCheckMs = 0;
    };
    struct RefusedCalls {
        int64_t windowStartMs = 0;
        uint64_t count = 0;  // refused in the window beyond the first, not journalled
    };
    struct SubSession {
        std::string token;
        Kind kind;
        bool hidden = false;  // logical printers: hidden ones listed too
    };
    struct Upload;

    // Runs one call: bounds its texts (tooLong: kInvalidArgument), applies a
    // forced fault status, else runs body(json& out) under the state lock;
    // journals the call with what body added to out. Returns the status.
    // Defined in service_serve.h, as are the two below.
    template <typename Body>
    StatusCode Serve(const char* call, nlohmann::json args, bool tooLong, Body&& body);
    template <typename Body>
    StatusCode Serve(const char* call, nlohmann::json args,
                     std::initializer_list<const std::string*> texts, Body&& body);
    // Serve for a call on a connection: the token must name an open one that
    // may make the call (Authorize); body(Connection&, json& out).
    template <typename Body>
    StatusCode ServeConnection(const char* call, nlohmann::json args, const std::string& token,
                               std::initializer_list<const std::string*> texts, Body&& body);
    // Serve for a call on a sub-session of one kind, checked as
    // ServeConnection; body(SubSession&, Connection&, json& out).
    template <typename Body>
    StatusCode ServeSession(const char* call, nlohmann::json args, const pb::SubSessionRef& ref,
                            Kind kind, std::initializer_list<const std::string*> texts,
                            Body&& body);
    std::optional<StatusCode> ForcedStatus(const std::string& call, const nlohmann::json& args);
    // Under mutex_: the first matching fault with uses left (call empty: any
    // call name); counts one use.
    const Fault* TakeFault(const std::string& call, const nlohmann::json& args,
                           bool (*wants)(const Fault&));
    void Record(nlohmann::json entry);
    // Record for a refused call of a caller that never logged on (see
    // kRefusedJournalWindowMs); FlushRefused writes the summaries of windows
    // that are over (all: at the end).
    void RecordRefused(nlohmann::json entry, const std::string& peerHost);
    void FlushRefused(int64_t nowMs, bool all);

    // Under mutex_.
    StatusCode ConnectionOf(const std::string& token, Connection** c);
    StatusCode SessionOf(const pb::SubSessionRef& ref, Kind kind, SubSession** s, Connection** c);
    StatusCode OpenSubSession(const std::string& token, Connection& c, Kind kind, uint64_t* id);
    // The whole of every family's open and close call: served, journalled, answered.
    void ServeOpenSubSession(const char* call, const pb::ConnectionRef& req, Kind kind,
                             pb::SubSessionReply* rep);
    void ServeCloseSubSession(const char* call, const pb::SubSessionRef& req, Kind kind,
                              pb::Status* rep);
    // What the call's entry in kCallAccess (access.h) asks of the connection;
    // ServeConnection and ServeSession check it for every call.
    StatusCode Authorize(std::string_view call, const Connection& c) const;
    bool MayAct(const Connection& c) const;
    StatusCode NewConnection(bool local, int user, bool loggedOn, const std::string& peer,
                             std::string* token);
    // Ends the oldest connection that never logged on of the peer that holds
    // most of them; false when there is none (or the newcomer's own peer,
    // peerHost, holds as many).
    bool EvictWithoutLogon(const std::string& peerHost);
    // Ends connections idle longer than the profile allows (a download's
    // blocks count as use).
    void ExpireIdleConnections(int64_t nowMs);
    // Cancels download streams whose open has not come within
    // downloadOpenSeconds, or that have sent nothing for connectionIdleSeconds.
    void ExpireDownloads(int64_t nowMs);
    // Logon throttling per user name and peer address (see
    // kLogonFailuresAllowed). WaitForLogon takes mutex_ and may sleep: false
    // when the attempt is refused unchecked.
    bool WaitForLogon(const std::string& user, const std::string& peerHost);
    void NoteLogon(const std::string& user, const std::string& peerHost, bool ok);  // under mutex_
    // Ends a connection and its sub-sessions.
    StatusCode EndConnection(const std::string& token);
    StatusCode Restart(const char* what);
    StatusCode ConnectGate(uint32_t version) const;
    bool QueueExists(const std::string& queue) const;
    void Install(Job& job);
    std::string PatchFilePath() const;

    // A download, one stream: the open, each block, the commit or the
    // cancel. The open answers the client itself; the others return how the
    // stream ends (WriteBlock: nothing while the download goes on).
    // Takes one of the kMaxDownloads places (context: to cancel the call) and runs Receive.
    grpc::Status RunDownload(DownloadStream* stream, grpc::ServerContext* context);
    grpc::Status Receive(DownloadStream* stream, uint64_t slot);
    bool OpenUpload(const pb::DownloadOpen& open, Upload* up, DownloadStream* stream,
                    uint64_t slot);
    std::optional<grpc::Status> WriteBlock(Upload& up, std::string&& data, DownloadStream* stream);
    // Hands the blocks WriteBlock took from one message to the store.
    std::optional<grpc::Status> StoreBlocks(Upload& up, DownloadStream* stream);
    grpc::Status CommitUpload(Upload& up, DownloadStream* stream);
    grpc::Status CancelUpload(Upload& up, DownloadStream* stream);
    // Tells a client that asked for acknowledgements the bytes taken so far,
    // unless it has heard that count already.
    static void Acknowledge(Upload& up, DownloadStream* stream);
    // Discards the upload, journals the failed call and tells the client.
    grpc::Status FailUpload(Upload& up, const char* call, StatusCode status, nlohmann::json extra,
                            DownloadStream* stream);
    void DiscardUpload(Upload& upload);
    // The connection is still open; a block on it counts as its use. Takes mutex_.
    bool ConnectionAlive(const std::string& token);
    // A download stream's entry among those waiting for their open: none when
    // the pool is full (see kMaxWaitingDownloads).
    std::optional<uint64_t> TakeDownloadSlot(grpc::ServerContext* context,
                                             const std::string& peerHost);
    // Under mutex_: one of the kMaxDownloads places for an opened stream,
    // within its peer's share; false when none is left.
    bool TakeDownloadPlace(uint64_t slot);
    void ReleaseDownloadSlot(uint64_t slot);
    // The handler waits for the client's next message / one came. False when
    // the server has cancelled the stream (ExpireDownloads). Take mutex_.
    bool AwaitDownloadMessage(uint64_t slot);
    bool NoteDownloadMessage(uint64_t slot);
    bool DownloadExpired(uint64_t slot);

    void Work();

    Profile profile_;
    std::filesystem::path stateDir_;
    FileStore files_;
    Journal journal_;

    std::mutex mutex_;  // everything below
    std::map<std::string, Connection> connections_;
    std::map<uint64_t, SubSession> sessions_;
    uint64_t nextSession_ = 1;
    int64_t downUntilMs_ = 0;
    JobTable jobs_;
    std::vector<int> faultLeft_;  // per profile fault: uses left, -1 unlimited
    // Keyed by profile user name and peer address ("user\npeer").
    std::map<std::string, LogonFailures> logonFailures_;
    int64_t lastSweepMs_ = 0;
    // When a download last ran or the heap was last given back.
    int64_t lastBusyOrTrimMs_ = 0;
    std::map<uint64_t, ActiveDownload> downloads_;
    uint64_t nextDownload_ = 1;

    std::mutex refusedMutex_;  // refused_
    std::map<std::string, RefusedCalls> refused_;

    std::mutex workMutex_;
    std::condition_variable workCv_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace orvexd
