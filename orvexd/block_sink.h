// Hashes (SHA-256) and writes a download's blocks on a thread of its own, so
// that receiving the next block overlaps with storing the last one. At most a
// few blocks wait in between: memory stays flat whatever the job's size.
#pragma once

#include <openssl/evp.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orvexd {

class BlockSink {
public:
    // Writes to fd (not owned).
    explicit BlockSink(int fd);
    ~BlockSink();
    BlockSink(const BlockSink&) = delete;
    BlockSink& operator=(const BlockSink&) = delete;

    bool ok() const { return started_; }
    // Takes the block; waits while the queue is full. False once a write failed.
    bool Push(std::string&& block);
    // Waits until every block is stored; the SHA-256 in lower-case hex, or
    // empty when a write failed.
    std::string Finish();

private:
    struct MdFree {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    void Run();

    static constexpr size_t kQueuedBlocks = 8;
    int fd_;
    std::unique_ptr<EVP_MD_CTX, MdFree> sha_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    bool closing_ = false;
    bool failed_ = false;
    bool started_ = false;
    std::thread thread_;
};

}  // namespace orvexd
