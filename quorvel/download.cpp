#include "quorvel/download.h"

#include <algorithm>
#include <chrono>

namespace quorvel {
namespace {

constexpr int kOpenMs = 10000;
// A block the server does not take within this time means it stopped reading.
constexpr int kWriteMs = 30000;
// Committing may flush a large job to disk.
constexpr int kEndMs = 60000;
constexpr int kWatchdogTickMs = 250;

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

DownloadStream::Watchdog::Watchdog(grpc::ClientContext* context)
    : context_(context), thread_([this] { Run(); }) {}

DownloadStream::Watchdog::~Watchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void DownloadStream::Watchdog::Arm(int ms) {
    deadlineMs_.store(SteadyMs() + ms, std::memory_order_relaxed);
}

// Polls instead of being notified: arming costs two atomic stores per
// block, which matters at tens of thousands of blocks per second.
void DownloadStream::Watchdog::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        wake_.wait_for(lock, std::chrono::milliseconds(kWatchdogTickMs));
        int64_t deadline = deadlineMs_.load(std::memory_order_relaxed);
        if (deadline != 0 && SteadyMs() > deadline && !fired_.exchange(true)) {
            context_->TryCancel();
        }
    }
}

DownloadStream::DownloadStream() : watchdog_(&context_) {}

DownloadStream::~DownloadStream() {
    if (stream_ && !finished_) {
        context_.TryCancel();
        stream_->Finish();
    }
}

int DownloadStream::Open(Stub& stub, const pb::DownloadOpen& open) {
    watchdog_.Arm(kOpenMs);
    stream_ = stub.Download(&context_);
    pb::DownloadClientMessage message;
    *message.mutable_open() = open;
    pb::DownloadServerMessage reply;
    bool ok = stream_->Write(message) && stream_->Read(&reply);
    watchdog_.Disarm();
    if (!ok) {
        return failed_ = Broken();
    }
    if (reply.status() != QUORVEL_OK) {
        failed_ = reply.status();
        context_.TryCancel();
        Finish();
        return failed_;
    }
    // Callers keep job ids in 128-byte buffers; a longer (or NUL-bearing) id
    // could only be handed on cut short, naming another job.
    const std::string& id = reply.job_id();
    if (id.size() >= QUORVEL_JOB_ID_SIZE || id.find('\0') != std::string::npos) {
        failed_ = QUORVEL_FAILURE;
        context_.TryCancel();
        Finish();
        return failed_;
    }
    jobId_ = id;
    return QUORVEL_OK;
}

int DownloadStream::Write(const char* bytes, size_t length) {
    if (failed_ != QUORVEL_OK) {
        return failed_;
    }
    if (finished_) {
        return QUORVEL_NOT_CONNECTED;
    }
    grpc::WriteOptions options;
    while (length > 0) {
        size_t n = std::min(length, static_cast<size_t>(kMaxBlockBytes));
        block_.mutable_data()->assign(bytes, n);
        watchdog_.Arm(kWriteMs);
        bool ok = stream_->Write(block_, options);
        watchdog_.Disarm();
        if (!ok) {
            return failed_ = Broken();
        }
        sent_ += n;
        bytes += n;
        length -= n;
    }
    return QUORVEL_OK;
}

int DownloadStream::End(bool commit) {
    if (failed_ != QUORVEL_OK) {
        // A stream the server ended never committed: there is nothing to discard.
        return commit ? failed_ : QUORVEL_OK;
    }
    if (finished_) {
        return QUORVEL_NOT_CONNECTED;
    }
    pb::DownloadClientMessage message;
    message.mutable_end()->set_commit(commit);
    pb::DownloadServerMessage reply;
    watchdog_.Arm(kEndMs);
    bool written = stream_->Write(message);
    if (written) {
        stream_->WritesDone();
    }
    bool answered = stream_->Read(&reply);
    int transport = Finish();
    bool timedOut = watchdog_.fired();
    watchdog_.Disarm();
    if (!written && !answered) {
        return commit ? (timedOut ? QUORVEL_TIMEOUT : transport) : QUORVEL_OK;
    }
    if (answered) {
        if (reply.status() != QUORVEL_OK) {
            return reply.status();
        }
        // The server must have every byte we sent, or the job is not the patch.
        if (commit && reply.bytes() != sent_) {
            return QUORVEL_FAILURE;
        }
        return QUORVEL_OK;
    }
    if (timedOut) {
        return QUORVEL_TIMEOUT;
    }
    // A commit needs the server's answer; a cancel that ends cleanly is done.
    if (commit) {
        return transport != QUORVEL_OK ? transport : QUORVEL_FAILURE;
    }
    return transport;
}

int DownloadStream::Broken() {
    pb::DownloadServerMessage reply;
    watchdog_.Arm(kOpenMs);
    bool answered = stream_->Read(&reply);
    int transport = Finish();
    bool timedOut = watchdog_.fired();
    watchdog_.Disarm();
    if (answered && reply.status() != QUORVEL_OK) {
        return reply.status();
    }
    if (timedOut) {
        return QUORVEL_TIMEOUT;
    }
    // The server closed the stream cleanly before the end: still a failure.
    return transport != QUORVEL_OK ? transport : QUORVEL_FAILURE;
}

int DownloadStream::Finish() {
    finished_ = true;
    return MapRpcStatus(stream_->Finish());
}

}  // namespace quorvel
