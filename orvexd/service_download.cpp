// Download: one stream per job — the open, the blocks, then the commit or
// the cancel.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "orvexd/block_sink.h"
#include "orvexd/service.h"
#include "orvexd/service_serve.h"
#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace orvexd {
namespace fs = std::filesystem;
using nlohmann::json;

// NOLINTNEXTLINE(bugprone-exception-escape): json's destructor only frees memory
struct Service::Upload {
    json args;  // the open's arguments, which faults match on
    // The connection token from the open. Each block and the commit check it with ConnectionAlive,
    // which also refreshes the connection's last-use time.
    std::string token;
    // Empty until OpenUpload's callback takes an id from jobs_. DiscardUpload abandons the job
    // only when it is set.
    std::string jobId;
    std::string queue;
    std::string document;
    std::string user;
    // Set to stateDir_/jobs/<jobId>.data once the id exists. A commit leaves the file for the job,
    // and every other ending removes it.
    fs::path dataPath;
    platform::UniqueFd file;
    // The sum of the sizes of all blocks WriteBlock has accepted. A block is counted when it is
    // queued, before the sink writes it. Acknowledgements and the drop fault both compare against
    // this count.
    uint64_t bytes = 0;
    bool acknowledging = false;  // the client asked for acknowledgements
    uint64_t acknowledged = 0;   // the bytes the last one said
    // Set only when a fault with dropAfterBytes matches the open. Once bytes reaches it, the
    // upload is discarded and the stream ends with UNAVAILABLE.
    std::optional<uint64_t> dropAfter;
    std::unique_ptr<BlockSink> sink;  // after file: it stops writing before the file closes
    std::vector<std::string> blocks;  // taken from the message, for the sink
};

namespace {

void Answer(Service::DownloadStream* stream, StatusCode status) {
    pb::DownloadServerMessage reply;
    reply.set_status(ToWire(status));
    stream->Write(reply);
}

// Truncates toward zero, so 1.5 seconds gives 1500 and 0.0009 gives 0. ExpireDownloads treats a
// result of zero or less as no limit.
int64_t Milliseconds(double seconds) {
    return static_cast<int64_t>(seconds * 1000.0);
}

// Gives a download stream's slot back on every way out of the handler.
class SlotRelease {
public:
    // The callable runs once, from the destructor, so it must hold a target. Copying is deleted so
    // that no copy can run it a second time.
    explicit SlotRelease(std::function<void()> release) : release_(std::move(release)) {}
    ~SlotRelease() { release_(); }
    SlotRelease(const SlotRelease&) = delete;
    SlotRelease& operator=(const SlotRelease&) = delete;

private:
    std::function<void()> release_;
};

}  // namespace

// Registers a new stream under mutex_ and returns its slot. It returns nullopt when the waiting
// limit is reached and the newcomer cannot displace anyone. A stream is waiting while it is
// neither placed by an open nor expired. Each entry pairs the stream's start time with its slot,
// so the oldest sorts first.
std::optional<uint64_t> Service::TakeDownloadSlot(grpc::ServerContext* context,
                                                  const std::string& peerHost) {
    std::lock_guard lock(mutex_);
    // Only streams still waiting for their open, and not ended already.
    std::map<std::string, std::vector<std::pair<int64_t, uint64_t>>> waiting;
    size_t waitingCount = 0;
    for (const auto& [slot, d] : downloads_) {
        if (!d.placed && !d.expired) {
            waiting[d.peerHost].emplace_back(d.startedMs, slot);
            ++waitingCount;
        }
    }
    // Example: the limit is reached, peer A has 3 waiting streams and the newcomer's peer B has 1.
    // Since 1 + 1 < 3, A's oldest stream is expired and B gets a slot. If B already had 2, then 2
    // + 1 >= 3 and B is refused. A newcomer from A itself is always refused here.
    if (waitingCount >= kMaxWaitingDownloads) {
        // The newcomer's peer must hold fewer than the peer that holds most,
        // whose oldest stream then ends.
        auto most = waiting.begin();
        // On a tie, the first peer in the map's host order is kept, because only a strictly larger
        // count replaces the candidate.
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
            if (it->second.size() > most->second.size()) {
                most = it;
            }
        }
        const auto own = waiting.find(peerHost);
        const size_t ownCount = own == waiting.end() ? 0 : own->second.size();
        if (ownCount + 1 >= most->second.size()) {
            return std::nullopt;
        }
        // Pairs compare by start time first and by slot second, so the earliest-started stream
        // goes and the slot number breaks a tie.
        const auto oldest = std::min_element(most->second.begin(), most->second.end());
        // The victim stays in downloads_ until its own handler releases the slot. Marking it
        // expired takes it out of the waiting count at once. Cancelling wakes its blocked read,
        // while a stream without a context only sees the flag at its next check.
        ActiveDownload& victim = downloads_.at(oldest->second);
        victim.expired = true;
        if (victim.context != nullptr) {
            victim.context->TryCancel();
        }
    }
    const int64_t now = platform::NowMs();
    // Slot numbers come from a counter that only increases, so each stream gets one of its own.
    const uint64_t slot = nextDownload_++;
    ActiveDownload d;
    d.context = context;
    d.peerHost = peerHost;
    d.startedMs = now;
    d.waitingSinceMs = now;
    downloads_[slot] = std::move(d);
    return slot;
}

// Called from OpenUpload's callback after the document name and queue have passed their checks.
// The stream's own slot is not placed yet, so it is in neither count. The call is refused when the
// total of placed streams or this peer's share has reached its cap. A placed stream keeps its
// place until its slot is erased.
bool Service::TakeDownloadPlace(uint64_t slot) {
    ActiveDownload& d = downloads_.at(slot);
    size_t placed = 0;
    size_t fromPeer = 0;
    for (const auto& [other, o] : downloads_) {
        if (o.placed) {
            ++placed;
            fromPeer += o.peerHost == d.peerHost ? 1 : 0;
        }
    }
    if (placed >= kMaxDownloads || fromPeer >= kMaxDownloadsPerPeer) {
        return false;
    }
    d.placed = true;
    return true;
}

void Service::ReleaseDownloadSlot(uint64_t slot) {
    std::lock_guard lock(mutex_);
    downloads_.erase(slot);
}

// Called before each blocking read. Restarting the waiting clock here means ExpireDownloads
// measures only the client's silence. It returns false once the stream has expired, so the loop
// stops before reading again.
bool Service::AwaitDownloadMessage(uint64_t slot) {
    std::lock_guard lock(mutex_);
    ActiveDownload& d = downloads_.at(slot);
    d.waiting = true;
    d.waitingSinceMs = platform::NowMs();
    return !d.expired;
}

// Called after a message arrives. The stream stops counting as waiting, and from now on the idle
// limit applies instead of the open limit. A false return means the stream expired while the
// message was arriving, and the message is not acted on.
bool Service::NoteDownloadMessage(uint64_t slot) {
    std::lock_guard lock(mutex_);
    ActiveDownload& d = downloads_.at(slot);
    d.waiting = false;
    d.opened = true;
    return !d.expired;
}

bool Service::DownloadExpired(uint64_t slot) {
    std::lock_guard lock(mutex_);
    return downloads_.at(slot).expired;
}

// Example: an idle limit of 30 seconds is 30000 ms. A stream waiting since 10000 ms expires at a
// check at 40001 ms but not at one at 40000 ms, because the test is strictly greater.
void Service::ExpireDownloads(int64_t nowMs) {
    const int64_t openMs = Milliseconds(profile_.downloadOpenSeconds);
    const int64_t idleMs = Milliseconds(profile_.connectionIdleSeconds);
    for (auto& [slot, d] : downloads_) {
        // Only the client's silence counts, not the time the server takes.
        const int64_t limitMs = d.opened ? idleMs : openMs;
        if (d.waiting && !d.expired && limitMs > 0 && nowMs - d.waitingSinceMs > limitMs) {
            // The handler's blocked read returns; it discards what it holds.
            d.expired = true;
            if (d.context != nullptr) {
                d.context->TryCancel();
            }
        }
    }
}

// Undoes what an unfinished upload holds, in order: it gives up the job, destroys the sink before
// the descriptor it writes to is closed, then deletes the data file. Errors from close and remove
// are ignored, so an empty or never-created path does no harm.
void Service::DiscardUpload(Upload& upload) {
    if (!upload.jobId.empty()) {
        std::lock_guard lock(mutex_);
        jobs_.Abandon(upload.jobId);
    }
    upload.sink.reset();
    static_cast<void>(upload.file.Close());  // the data is removed next
    std::error_code ec;
    fs::remove(upload.dataPath, ec);
}

// With a server context, TakeDownloadSlot and ExpireDownloads can cancel the call. The overload
// below passes null, and such a stream only notices expiry when it next checks the flag.
grpc::Status Service::Download(grpc::ServerContext* context, DownloadStream* stream) {
    return RunDownload(stream, context);
}

grpc::Status Service::Download(DownloadStream* stream) {
    return RunDownload(stream, nullptr);
}

// The slot is taken before anything is read, so even a stream that never sends its open counts
// toward the waiting limit.
grpc::Status Service::RunDownload(DownloadStream* stream, grpc::ServerContext* context) {
    try {
        const CallScope scope(context);
        std::optional<uint64_t> slot = TakeDownloadSlot(context, CurrentCall().peerHost);
        if (!slot) {
            RecordRefused({{"call", "DL_openSession"},
                           {"error", "too many downloads"},
                           {"status", ToWire(StatusCode::kFailure)}},
                          CurrentCall().peerHost);
            // This refusal is a gRPC error. Later refusals travel as a status inside a reply.
            return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many downloads");
        }
        // Created right after the slot is taken, so every return and every exception from Receive
        // erases the slot.
        SlotRelease release([this, s = *slot] { ReleaseDownloadSlot(s); });
        return Receive(stream, *slot);
    } catch (const std::exception& e) {
        return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
    }
}

// The first message must be an open. Each later one is a block, a batch of blocks, or an end that
// commits or cancels; anything else fails the upload.
grpc::Status Service::Receive(DownloadStream* stream, uint64_t slot) {
    DownloadFrame frame;
    pb::DownloadClientMessage& msg = frame.message;
    // When the read fails, the note is skipped. Either way the handler ends with OK, and only an
    // expired stream is logged as a timeout.
    if (!stream->Read(&frame) || !NoteDownloadMessage(slot)) {
        if (DownloadExpired(slot)) {
            RecordRefused({{"call", "DL_openSession"},
                           {"error", "no open in time"},
                           {"status", ToWire(StatusCode::kTimeout)}},
                          CurrentCall().peerHost);
        }
        return grpc::Status::OK;
    }
    if (!msg.has_open()) {
        RecordRefused(
            {{"call", "DL_openSession"}, {"status", ToWire(StatusCode::kInvalidArgument)}},
            CurrentCall().peerHost);
        Answer(stream, StatusCode::kInvalidArgument);
        return grpc::Status::OK;
    }
    Upload up;
    if (!OpenUpload(msg.open(), &up, stream, slot)) {
        return grpc::Status::OK;
    }
    // Each pass marks the stream as waiting, reads, and clears the mark. The loop ends when the
    // stream expires, the client closes its side, or a message ends the upload.
    while (AwaitDownloadMessage(slot) && stream->Read(&frame) && NoteDownloadMessage(slot)) {
        if (msg.has_data()) {
            if (auto end = WriteBlock(up, std::move(*msg.mutable_data()), stream)) {
                return *end;
            }
            // Storing happens once per message, after every block in it has been checked. A
            // message whose block fails has none of its own blocks written.
            if (auto end = StoreBlocks(up, stream)) {
                return *end;
            }
            Acknowledge(up, stream);
        } else if (msg.has_blocks()) {
            // Each block as if it had come alone: faults, drops and the byte
            // count stay per block; the store takes the message's blocks at once.
            for (std::string& block : *msg.mutable_blocks()->mutable_block()) {
                // The message keeps a stored block's buffer for the next parse.
                std::string taken = up.sink->Spare();
                taken.swap(block);
                if (auto end = WriteBlock(up, std::move(taken), stream)) {
                    return *end;
                }
            }
            if (auto end = StoreBlocks(up, stream)) {
                return *end;
            }
            Acknowledge(up, stream);
        } else if (msg.has_end() && msg.end().commit()) {
            return CommitUpload(up, stream);
        } else if (msg.has_end()) {
            return CancelUpload(up, stream);
        } else {
            return FailUpload(up, "DL_writeBuffer", StatusCode::kInvalidArgument, json::object(),
                              stream);
        }
    }
    // The client went away without closing, or sent nothing for too long:
    // nothing of the job stays.
    DiscardUpload(up);
    // The reason is "idle" when the stream expired; otherwise the client's side ended first.
    Record({{"call", "DL_cancel"},
            {"jobId", up.jobId},
            {"reason", DownloadExpired(slot) ? "idle" : "connection lost"},
            {"status", ToWire(StatusCode::kOk)}});
    return grpc::Status::OK;
}

// The callback checks the document name, then the queue, then the place, then the data file, then
// the sink. The first failing step decides the status. A place taken here stays held until the
// slot is released, even when a later step fails.
bool Service::OpenUpload(const pb::DownloadOpen& open, Upload* up, DownloadStream* stream,
                         uint64_t slot) {
    up->args = {{"queue", open.queue()}, {"document", open.document_name()}, {"user", open.user()}};
    StatusCode status = ServeConnection(
        "DL_openSession", up->args, open.token(),
        {&open.queue(), &open.document_name(), &open.user()}, [&](Connection&, json& out) {
            // The document name becomes a line of the installed-patch file.
            if (open.document_name().empty() || HasControl(open.document_name())) {
                return StatusCode::kInvalidArgument;
            }
            if (!QueueExists(open.queue())) {
                return StatusCode::kNoSuchQueue;
            }
            if (!TakeDownloadPlace(slot)) {
                out["error"] = "too many downloads";
                return StatusCode::kFailure;
            }
            up->jobId = jobs_.NextId();
            up->dataPath = stateDir_ / "jobs" / (up->jobId + ".data");
            up->file.reset(
                ::open(up->dataPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            if (up->file.get() < 0) {
                return StatusCode::kFailure;
            }
            up->sink = std::make_unique<BlockSink>(up->file.get());
            if (!up->sink->ok()) {
                return StatusCode::kOutOfMemory;
            }
            // Matched on the open's queue, document and user. Only a fault that carries
            // dropAfterBytes qualifies.
            const Fault* drop = TakeFault(
                "", up->args, [](const Fault& f) { return f.dropAfterBytes.has_value(); });
            if (drop) {
                up->dropAfter = drop->dropAfterBytes;
            }
            out["jobId"] = up->jobId;
            return StatusCode::kOk;
        });
    // A failed open answers with its status and ends the handler. DiscardUpload removes whatever
    // the callback had made, even if that is only a job id.
    if (status != StatusCode::kOk) {
        DiscardUpload(*up);
        Answer(stream, status);
        return false;
    }
    up->token = open.token();
    up->queue = open.queue();
    up->document = open.document_name();
    up->user = open.user();
    up->acknowledging = open.acknowledge();
    pb::DownloadServerMessage reply;
    reply.set_status(ToWire(StatusCode::kOk));
    reply.set_job_id(up->jobId);
    reply.set_acknowledging(up->acknowledging);
    // If the client cannot receive the open's answer, the job is dropped at once and logged as a
    // cancel.
    if (!stream->Write(reply)) {
        DiscardUpload(*up);
        Record({{"call", "DL_cancel"},
                {"jobId", up->jobId},
                {"reason", "connection lost"},
                {"status", ToWire(StatusCode::kOk)}});
        return false;
    }
    return true;
}

// The call name, jobId and status overwrite any keys of the same name in extra. The gRPC status
// returned is always OK, so the failure reaches the client only through the reply.
grpc::Status Service::FailUpload(Upload& up, const char* call, StatusCode status, json extra,
                                 DownloadStream* stream) {
    DiscardUpload(up);
    extra["call"] = call;
    extra["jobId"] = up.jobId;
    extra["status"] = ToWire(status);
    Record(std::move(extra));
    Answer(stream, status);
    return grpc::Status::OK;
}

void Service::Acknowledge(Upload& up, DownloadStream* stream) {
    // Nothing is sent unless the client asked for acknowledgements and the byte count has changed
    // since the last one. Example: after 4096 is acknowledged, a check at 4096 sends nothing and
    // one at 8192 sends 8192.
    if (!up.acknowledging || up.bytes == up.acknowledged) {
        return;
    }
    pb::DownloadServerMessage ack;
    ack.set_acknowledgement(true);
    ack.set_bytes(up.bytes);
    // Recorded before the write, so a failed write is never sent again.
    up.acknowledged = up.bytes;
    // A client that is gone shows at the next read.
    static_cast<void>(stream->Write(ack));
}

// Checks run in order: block size, then a forced fault, then whether the connection is alive. Each
// failure first acknowledges the bytes already taken. A block that passes is only queued;
// StoreBlocks writes it.
std::optional<grpc::Status> Service::WriteBlock(Upload& up, std::string&& data,
                                                DownloadStream* stream) {
    const size_t size = data.size();
    // Whichever block fails, the client hears first that the blocks before
    // it were taken, however they were grouped into messages.
    if (size > kMaxBlockBytes) {
        Acknowledge(up, stream);
        return FailUpload(up, "DL_writeBuffer", StatusCode::kInvalidArgument, {{"length", size}},
                          stream);
    }
    if (auto forced = ForcedStatus("DL_writeBuffer", up.args)) {
        Acknowledge(up, stream);
        return FailUpload(up, "DL_writeBuffer", *forced, {{"fault", true}}, stream);
    }
    if (!ConnectionAlive(up.token)) {
        Acknowledge(up, stream);
        return FailUpload(up, "DL_writeBuffer", StatusCode::kNotConnected, json::object(), stream);
    }
    // Example: dropAfter is 10000, bytes is 8192, and a 4096-byte block arrives. Since 12288 >=
    // 10000, 8192 is acknowledged, bytes becomes 12288, and the upload is discarded. The block
    // that reaches the drop point is never acknowledged.
    if (up.dropAfter && up.bytes + size >= *up.dropAfter) {
        Acknowledge(up, stream);
    }
    up.blocks.push_back(std::move(data));
    up.bytes += size;
    if (up.dropAfter && up.bytes >= *up.dropAfter) {
        DiscardUpload(up);
        Record({{"call", "DL_writeBuffer"},
                {"jobId", up.jobId},
                {"dropped", true},
                {"bytes", up.bytes},
                {"status", ToWire(StatusCode::kUnreachable)}});
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection dropped");
    }
    return std::nullopt;
}

std::optional<grpc::Status> Service::StoreBlocks(Upload& up, DownloadStream* stream) {
    if (!up.sink->Push(&up.blocks)) {
        return FailUpload(up, "DL_writeBuffer", StatusCode::kFailure, json::object(), stream);
    }
    return std::nullopt;
}

// A forced fault or a dead connection fails the commit and discards the data. Finish's hex string
// is logged as sha256, and an empty string counts as failure. The sink is reset before the file
// closes.
grpc::Status Service::CommitUpload(Upload& up, DownloadStream* stream) {
    if (auto forced = ForcedStatus("DL_closeSession", up.args)) {
        return FailUpload(up, "DL_closeSession", *forced, {{"fault", true}}, stream);
    }
    if (!ConnectionAlive(up.token)) {
        return FailUpload(up, "DL_closeSession", StatusCode::kNotConnected, json::object(), stream);
    }
    std::string hex = up.sink->Finish();
    up.sink.reset();
    if (hex.empty()) {
        return FailUpload(up, "DL_closeSession", StatusCode::kFailure, json::object(), stream);
    }
    // A failed close also fails the commit, and the data file is removed.
    bool closed = up.file.Close();
    if (!closed) {
        return FailUpload(up, "DL_closeSession", StatusCode::kFailure, json::object(), stream);
    }
    Job job;
    job.id = up.jobId;
    job.queue = up.queue;
    job.document = up.document;
    job.user = up.user;
    job.dataPath = up.dataPath.string();
    {
        std::lock_guard lock(mutex_);
        // The never-finish fault matches on queue and document only, not on the user.
        json jobArgs = {{"queue", up.queue}, {"document", up.document}};
        job.neverFinish =
            TakeFault("", jobArgs, [](const Fault& f) { return f.neverFinish; }) != nullptr;
        // Only a commit hands the job to jobs_. No discard follows, so the data file stays with
        // the job.
        jobs_.Commit(std::move(job), platform::NowMs());
    }
    Record({{"call", "DL_closeSession"},
            {"jobId", up.jobId},
            {"queue", up.queue},
            {"document", up.document},
            {"bytes", up.bytes},
            {"sha256", hex},
            {"status", ToWire(StatusCode::kOk)}});
    pb::DownloadServerMessage reply;
    reply.set_status(ToWire(StatusCode::kOk));
    reply.set_job_id(up.jobId);
    reply.set_bytes(up.bytes);
    // The final write's result is ignored because the job is already committed.
    stream->Write(reply);
    return grpc::Status::OK;
}

grpc::Status Service::CancelUpload(Upload& up, DownloadStream* stream) {
    // A forced fault makes the cancel report that status, but the upload is discarded either way.
    if (auto forced = ForcedStatus("DL_cancel", up.args)) {
        return FailUpload(up, "DL_cancel", *forced, {{"fault", true}}, stream);
    }
    DiscardUpload(up);
    Record({{"call", "DL_cancel"}, {"jobId", up.jobId}, {"status", ToWire(StatusCode::kOk)}});
    Answer(stream, StatusCode::kOk);
    return grpc::Status::OK;
}

bool Service::ConnectionAlive(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(token);
    if (it == connections_.end()) {
        return false;
    }
    // A connection delivering a download is in use, however long the download.
    it->second.lastUsedMs = platform::NowMs();
    return true;
}

}  // namespace orvexd
