// The download sub-session: one bidirectional stream per job. Blocks are
// written without waiting for an answer; only the open and the end are
// answered. A watchdog cancels the stream when a write or an awaited answer
// takes too long, so no call hangs on a server that stopped reading.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "quorvel/connection.h"

namespace quorvel {

class DownloadStream {
public:
    DownloadStream();
    ~DownloadStream();
    DownloadStream(const DownloadStream&) = delete;
    DownloadStream& operator=(const DownloadStream&) = delete;

    // Sends the open message and waits for the job id. Non-zero: the stream
    // is finished and the object only waits to be destroyed.
    int Open(Stub& stub, const pb::DownloadOpen& open);
    const std::string& jobId() const { return jobId_; }

    // Sends bytes as blocks of at most kMaxBlockBytes.
    int Write(const char* bytes, size_t length);

    // Ends the job: commit keeps it, otherwise the server discards it.
    int End(bool commit);

    // Abandons the stream at once (disconnect, unload); thread-safe.
    void Abort() { context_.TryCancel(); }

private:
    class Watchdog {
    public:
        explicit Watchdog(grpc::ClientContext* context);
        ~Watchdog();
        void Arm(int ms);
        void Disarm() { deadlineMs_.store(0, std::memory_order_relaxed); }
        bool fired() const { return fired_.load(); }

    private:
        void Run();
        grpc::ClientContext* context_;
        std::atomic<int64_t> deadlineMs_{0};
        std::atomic<bool> fired_{false};
        std::mutex mutex_;
        std::condition_variable wake_;
        bool stop_ = false;
        std::thread thread_;
    };

    // The stream ended unasked: the server's status if it sent one, else the
    // transport's.
    int Broken();
    int Finish();

    grpc::ClientContext context_;
    std::unique_ptr<grpc::ClientReaderWriter<pb::DownloadClientMessage, pb::DownloadServerMessage>>
        stream_;
    Watchdog watchdog_;
    pb::DownloadClientMessage block_;  // reused: no allocation per block
    std::string jobId_;
    uint64_t sent_ = 0;
    int failed_ = QUORVEL_OK;
    bool finished_ = false;
};

}  // namespace quorvel
