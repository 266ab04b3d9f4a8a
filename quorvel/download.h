// The download sub-session: one bidirectional stream per job.
//
// Blocks are sent without waiting for an answer and without waiting for the
// previous block: while one message is on its way, the blocks written
// meanwhile gather (up to kBlocksPerMessage) and go together as the next
// message, so the sender never stalls on one block's flow-control window and
// the library holds at most two messages of blocks. The server's answers are
// read as they come: a refusal (a fault, a dropped download) reaches the next
// DL_writeBuffer without a round trip per block, and a close never succeeds
// for a download the server ended. A server that agreed to in the open
// acknowledges what it took, so a flush can wait for the answer to every
// block. Every wait is bounded; a write or an awaited answer that takes too
// long cancels the stream.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "quorvel/connection.h"

namespace quorvel {

// Blocks one message carries at most. 8 x 65,536 bytes keeps what the
// library holds (the message on its way, gRPC's copy of it, the next one)
// near 1.5 MiB, and a message well below the 4 MiB bound.
constexpr int kBlocksPerMessage = 8;

class DownloadStream final
    : public grpc::ClientBidiReactor<pb::DownloadClientMessage, pb::DownloadServerMessage> {
public:
    DownloadStream() = default;
    // Cancels a stream still running and waits until gRPC is done with it.
    ~DownloadStream() override;
    DownloadStream(const DownloadStream&) = delete;
    DownloadStream& operator=(const DownloadStream&) = delete;

    // Sends the open message and waits for the job id. Non-zero: the stream
    // is finished and the object only waits to be destroyed.
    int Open(Stub& stub, const pb::DownloadOpen& open);
    const std::string& jobId() const { return jobId_; }

    // Sends bytes as blocks of at most kMaxBlockBytes. Fails with the
    // server's refusal once it has arrived.
    int Write(const char* bytes, size_t length);

    // Waits until the server has acknowledged every byte written; fails with
    // its refusal (as the next Write would) or when the stream ended. A
    // server that does not acknowledge blocks: only a refusal that has
    // already arrived fails it.
    int Flush();
    // The bytes the server acknowledged so far (all of them after a commit).
    uint64_t Acknowledged();

    // Ends the job: commit keeps it, otherwise the server discards it.
    int End(bool commit);

    // Abandons the stream at once (disconnect, unload); thread-safe.
    void Abort() { context_.TryCancel(); }

    void OnReadInitialMetadataDone(bool ok) override;
    void OnWriteDone(bool ok) override;
    void OnReadDone(bool ok) override;
    void OnDone(const grpc::Status& status) override;

private:
    using Lock = std::unique_lock<std::mutex>;

    // Under mutex_: the stream ended before its end was sent.
    bool Over() const { return refusal_.has_value() || unasked_ || readsEnded_ || writeFailed_; }
    // Waits (bounded by ms, then the stream is cancelled) until ready holds.
    // False when the time ran out.
    template <typename Ready>
    bool WaitFor(Lock& lock, int ms, Ready ready);
    // Waits while the server acknowledges until enough holds; false when the
    // stream ended or no acknowledgement came for too long.
    template <typename Enough>
    bool WaitForAcknowledgements(Lock& lock, Enough enough);
    void StartNextWrite(Lock& lock);
    // Lets gRPC finish the stream and waits for it; the transport's status.
    int Conclude(Lock& lock);
    // The stream ended early: the server's refusal, else the transport's status.
    int Broken(Lock& lock);

    grpc::ClientContext context_;
    std::mutex mutex_;  // everything below
    std::condition_variable changed_;
    bool started_ = false;   // OnDone will come
    bool held_ = false;      // a hold keeps OnDone back while we may still write
    bool done_ = false;      // OnDone came
    bool timedOut_ = false;  // a wait ran out and cancelled the stream
    grpc::Status status_;    // OnDone's

    pb::DownloadClientMessage outgoing_;  // on its way (gRPC's until OnWriteDone)
    pb::DownloadClientMessage pending_;   // blocks for the next message
    int pendingBlocks_ = 0;               // only while a write is on its way
    bool writing_ = false;
    bool writeFailed_ = false;

    pb::DownloadServerMessage incoming_;  // gRPC's while a read is on its way
    std::optional<pb::DownloadServerMessage> answer_;
    std::optional<int> refusal_;  // an answer after the open that ends the download
    int received_ = 0;            // messages from the server
    bool unasked_ = false;        // one came that the protocol has no room for; cancelled
    bool opened_ = false;
    bool endSent_ = false;
    bool readsEnded_ = false;
    bool acking_ = false;   // the server acknowledges what it takes
    uint64_t written_ = 0;  // bytes taken by Write
    uint64_t acked_ = 0;    // of those, the bytes the server acknowledged

    // The caller's thread only.
    std::string jobId_;
    int failed_ = QUORVEL_OK;
    bool finished_ = false;
};

}  // namespace quorvel
