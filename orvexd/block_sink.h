// Hashes (SHA-256) and writes a download's blocks on a thread of its own, so
// that receiving the next message overlaps with storing the last one. The
// blocks of a message are handed over together (one wake-up per message, not
// per block) and stored one 64 KiB block at a time. At most two batches are
// held, the one being stored and the next: memory stays flat whatever the
// job's size. The buffers of stored blocks come back as spares, so that the
// receiving side can swap the next blocks into them instead of allocating.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sha256.h"

namespace orvexd {

class BlockSink {
public:
    // Blocks handed over at once at most; Push splits larger batches.
    static constexpr size_t kBatchBlocks = 16;
    // Spare buffers kept at most: what can be on its way at once (a batch
    // stored, one waiting, a message being read).
    static constexpr size_t kMaxSpares = 3 * kBatchBlocks;

    // Writes to fd (not owned).
    explicit BlockSink(int fd);
    ~BlockSink();
    BlockSink(const BlockSink&) = delete;
    BlockSink& operator=(const BlockSink&) = delete;

    bool ok() const { return started_; }
    // Takes the blocks (the vector is left empty); waits while the previous
    // batch has not been taken up yet. False once a write failed.
    bool Push(std::vector<std::string>* blocks);
    // One block as a batch of its own.
    bool Push(std::string&& block);
    // An empty string with the buffer of a stored block when there is one
    // (else just empty); thread-safe.
    std::string Spare();
    // Waits until every block is stored; the SHA-256 in lower-case hex, or
    // empty when a write failed.
    std::string Finish();

private:
    void Run();
    bool Store(const std::string& block);

    int fd_;
    platform::Sha256 sha_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> waiting_;  // the next batch
    std::vector<std::string> spares_;   // buffers of stored blocks, at most kMaxSpares
    bool storing_ = false;              // the thread holds a batch
    bool closing_ = false;
    bool failed_ = false;
    bool started_ = false;
    std::thread thread_;
};

}  // namespace orvexd
