#include "quorvel/download.h"

#include <algorithm>
#include <chrono>

#include "platform/thread_handover.h"

namespace quorvel {
namespace {

constexpr int kOpenMs = kLostAfterMs;
// A block the server does not take within this time means it stopped reading.
constexpr int kWriteMs = kLostAfterMs;
// Committing may flush a large job to disk.
constexpr int kEndMs = 60000;
// The stream's status follows its last answer at once; a server that holds
// it back is cancelled.
constexpr int kFinishMs = 10000;
// The open's answer, then the end's answer or a refusal.
constexpr int kMaxServerMessages = 2;

void ClearBlocks(pb::DownloadClientMessage* message) {
    // Clear keeps the strings allocated for the next blocks.
    message->mutable_blocks()->mutable_block()->Clear();
}

}  // namespace

DownloadStream::~DownloadStream() {
    Lock lock(mutex_);
    if (!started_) {
        return;
    }
    if (!done_) {
        context_.TryCancel();
    }
    Conclude(lock);
}

template <typename Ready>
bool DownloadStream::WaitFor(Lock& lock, int ms, Ready ready) {
    if (changed_.wait_for(lock, std::chrono::milliseconds(ms), ready)) {
        return true;
    }
    timedOut_ = true;
    context_.TryCancel();
    return false;
}

int DownloadStream::Conclude(Lock& lock) {
    if (held_) {
        held_ = false;
        lock.unlock();
        RemoveHold();
        lock.lock();
    }
    if (!changed_.wait_for(lock, std::chrono::milliseconds(kFinishMs), [&] { return done_; })) {
        context_.TryCancel();
        changed_.wait(lock, [&] { return done_; });
    }
    return MapRpcStatus(status_);
}

int DownloadStream::Broken(Lock& lock) {
    // A refusal is all there is to say; the rest of the stream goes with it.
    if (refusal_) {
        context_.TryCancel();
        Conclude(lock);
        return *refusal_;
    }
    if (unasked_) {
        Conclude(lock);
        return QUORVEL_FAILURE;
    }
    int transport = Conclude(lock);
    if (answer_ && answer_->status() != QUORVEL_OK) {
        return answer_->status();
    }
    if (timedOut_) {
        return QUORVEL_TIMEOUT;
    }
    // The server closed the stream cleanly before the end: still a failure.
    return transport != QUORVEL_OK ? transport : QUORVEL_FAILURE;
}

int DownloadStream::Open(Stub& stub, const pb::DownloadOpen& open) {
    Lock lock(mutex_);
    {
        // gRPC's inline code builds the call here and sets its count of
        // outstanding callbacks with a plain store; gRPC's threads decrement
        // it, at the finish before any code of ours runs there, ordered by
        // libgrpc where ThreadSanitizer cannot see it.
        platform::UnrecordedWrites gRpcSetUp;
        stub.async()->Download(&context_, this);
    }
    *outgoing_.mutable_open() = open;
    outgoing_.mutable_open()->set_acknowledge(true);
    started_ = true;
    held_ = true;
    writing_ = true;
    AddHold();
    // The callbacks run on gRPC's threads, ordered after this by libgrpc.
    platform::HandOver(this);
    StartWrite(&outgoing_);
    StartRead(&incoming_);
    StartCall();
    WaitFor(lock, kOpenMs, [&] { return answer_.has_value() || readsEnded_ || done_; });
    if (!answer_) {
        finished_ = true;
        return failed_ = Broken(lock);
    }
    const pb::DownloadServerMessage reply = *answer_;
    answer_.reset();
    if (reply.status() != QUORVEL_OK) {
        finished_ = true;
        failed_ = reply.status();
        context_.TryCancel();
        Conclude(lock);
        return failed_;
    }
    // Callers keep job ids in 128-byte buffers; a longer (or NUL-bearing) id
    // could only be handed on cut short, naming another job.
    const std::string& id = reply.job_id();
    if (id.size() >= QUORVEL_JOB_ID_SIZE || id.find('\0') != std::string::npos) {
        finished_ = true;
        failed_ = QUORVEL_FAILURE;
        context_.TryCancel();
        Conclude(lock);
        return failed_;
    }
    jobId_ = id;
    opened_ = true;
    acking_ = reply.acknowledging();
    // From here on an answer before the end is the server ending the download.
    if (Over()) {
        finished_ = true;
        return failed_ = Broken(lock);
    }
    return QUORVEL_OK;
}

// Under the lock, with writing_ false: the pending blocks (or the block just
// put into outgoing_) go now.
void DownloadStream::StartNextWrite(Lock& lock) {
    writing_ = true;
    lock.unlock();
    platform::HandOver(this);
    StartWrite(&outgoing_);
    lock.lock();
}

int DownloadStream::Write(const char* bytes, size_t length) {
    if (failed_ != QUORVEL_OK) {
        return failed_;
    }
    if (finished_) {
        return QUORVEL_NOT_CONNECTED;
    }
    Lock lock(mutex_);
    // The server's refusal, or the end of the stream, shows before anything
    // more is sent.
    if (Over()) {
        finished_ = true;
        return failed_ = Broken(lock);
    }
    while (length > 0) {
        const size_t n = std::min(length, static_cast<size_t>(kMaxBlockBytes));
        // Room for the block: nothing on its way, or a message still gathering.
        bool room = WaitFor(lock, kWriteMs, [&] {
            return Over() || !writing_ || pendingBlocks_ < kBlocksPerMessage;
        });
        if (!room || Over()) {
            finished_ = true;
            return failed_ = Broken(lock);
        }
        written_ += n;
        if (!writing_) {
            ClearBlocks(&outgoing_);
            outgoing_.mutable_blocks()->add_block()->assign(bytes, n);
            StartNextWrite(lock);
        } else {
            pending_.mutable_blocks()->add_block()->assign(bytes, n);
            ++pendingBlocks_;
        }
        bytes += n;
        length -= n;
    }
    return QUORVEL_OK;
}

void DownloadStream::OnReadInitialMetadataDone(bool /*ok*/) {
    // Nothing to read; gRPC's own bookkeeping of the call follows on this
    // thread and must be seen ordered after Open.
    platform::TakeOver(this);
}

void DownloadStream::OnWriteDone(bool ok) {
    platform::TakeOver(this);
    Lock lock(mutex_);
    if (!ok) {
        writing_ = false;
        writeFailed_ = true;
    } else if (pendingBlocks_ > 0) {
        outgoing_.Swap(&pending_);
        ClearBlocks(&pending_);
        pendingBlocks_ = 0;
        lock.unlock();
        platform::HandOver(this);
        StartWrite(&outgoing_);
        lock.lock();
    } else {
        writing_ = false;
    }
    changed_.notify_all();
}

void DownloadStream::OnReadDone(bool ok) {
    platform::TakeOver(this);
    Lock lock(mutex_);
    if (!ok) {
        readsEnded_ = true;
        changed_.notify_all();
        return;
    }
    if (incoming_.acknowledgement()) {
        // Only when agreed, and only ever forward within what was written.
        const uint64_t bytes = incoming_.bytes();
        if (!acking_ || incoming_.status() != QUORVEL_OK || bytes <= acked_ || bytes > written_) {
            unasked_ = true;
            context_.TryCancel();
            changed_.notify_all();
            return;
        }
        acked_ = bytes;
        changed_.notify_all();
        lock.unlock();
        platform::HandOver(this);
        StartRead(&incoming_);
        return;
    }
    // Acknowledgements aside, the server speaks twice at most: the open's
    // answer, then the end's answer or a refusal. A message beyond that, or
    // one that comes while the last is still unread, breaks the protocol: the
    // stream ends now, keeping what came first, instead of waiting for a
    // server that may never close it.
    ++received_;
    if (answer_.has_value() || received_ > kMaxServerMessages) {
        unasked_ = true;
        context_.TryCancel();
        changed_.notify_all();
        return;
    }
    answer_ = incoming_;
    if (opened_ && !endSent_ && !refusal_) {
        // Unasked: the server ends the download (a refused block). A success
        // here would be a broken server; it is no success either.
        refusal_ = incoming_.status() != QUORVEL_OK ? incoming_.status() : QUORVEL_FAILURE;
    }
    changed_.notify_all();
    lock.unlock();
    platform::HandOver(this);
    StartRead(&incoming_);
}

void DownloadStream::OnDone(const grpc::Status& status) {
    platform::TakeOver(this);
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    done_ = true;
    readsEnded_ = true;
    writing_ = false;
    changed_.notify_all();
}

int DownloadStream::Flush() {
    if (failed_ != QUORVEL_OK) {
        return failed_;
    }
    if (finished_) {
        return QUORVEL_NOT_CONNECTED;
    }
    Lock lock(mutex_);
    if (!WaitForAcknowledgements(lock, [&] { return acked_ >= written_; })) {
        finished_ = true;
        return failed_ = Broken(lock);
    }
    return QUORVEL_OK;
}

uint64_t DownloadStream::Acknowledged() {
    Lock lock(mutex_);
    return acked_;
}

template <typename Enough>
bool DownloadStream::WaitForAcknowledgements(Lock& lock, Enough enough) {
    // A server that does not acknowledge leaves only its refusal to wait for.
    // Otherwise the time runs from the last acknowledgement: a large window
    // may take long to drain, a server that takes nothing does not.
    for (;;) {
        if (Over()) {
            return false;
        }
        if (!acking_ || enough()) {
            return true;
        }
        const uint64_t before = acked_;
        if (!WaitFor(lock, kWriteMs, [&] { return Over() || acked_ != before; })) {
            return false;
        }
    }
}

int DownloadStream::End(bool commit) {
    if (failed_ != QUORVEL_OK) {
        // A stream the server ended never committed: there is nothing to discard.
        return commit ? failed_ : QUORVEL_OK;
    }
    if (finished_) {
        return QUORVEL_NOT_CONNECTED;
    }
    Lock lock(mutex_);
    // The blocks still on their way go first; the end follows them.
    bool drained = WaitFor(lock, kEndMs, [&] { return Over() || !writing_; });
    if (!drained || Over()) {
        finished_ = true;
        failed_ = Broken(lock);
        return commit ? failed_ : QUORVEL_OK;
    }
    finished_ = true;
    answer_.reset();
    outgoing_.mutable_end()->set_commit(commit);
    writing_ = true;
    endSent_ = true;
    held_ = false;
    lock.unlock();
    platform::HandOver(this);
    StartWriteLast(&outgoing_, grpc::WriteOptions());
    RemoveHold();
    lock.lock();
    bool answered = WaitFor(lock, kEndMs, [&] { return answer_.has_value() || readsEnded_; });
    int transport = Conclude(lock);
    if (unasked_) {
        return QUORVEL_FAILURE;
    }
    if (answered && answer_) {
        if (answer_->status() != QUORVEL_OK) {
            return answer_->status();
        }
        // The server must have every byte we sent, or the job is not the patch.
        if (commit && answer_->bytes() != written_) {
            return QUORVEL_FAILURE;
        }
        if (commit) {
            acked_ = written_;
        }
        return QUORVEL_OK;
    }
    if (timedOut_) {
        return QUORVEL_TIMEOUT;
    }
    // A commit needs the server's answer; a cancel that ends cleanly is done.
    if (commit) {
        return transport != QUORVEL_OK ? transport : QUORVEL_FAILURE;
    }
    return transport;
}

}  // namespace quorvel
