#include "orvexd/block_sink.h"

#include <unistd.h>

#include <cerrno>

namespace orvexd {

BlockSink::BlockSink(int fd) : fd_(fd), sha_(EVP_MD_CTX_new()) {
    if (!sha_ || EVP_DigestInit_ex(sha_.get(), EVP_sha256(), nullptr) != 1) {
        return;
    }
    thread_ = std::thread([this] { Run(); });
    started_ = true;
}

BlockSink::~BlockSink() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        queue_.clear();
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool BlockSink::Push(std::string&& block) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return failed_ || queue_.size() < kQueuedBlocks; });
    if (failed_) {
        return false;
    }
    queue_.push_back(std::move(block));
    changed_.notify_all();
    return true;
}

std::string BlockSink::Finish() {
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return failed_ || queue_.empty(); });
        closing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    if (failed_) {
        return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(sha_.get(), digest, &length) != 1) {
        return {};
    }
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

void BlockSink::Run() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;  // closing and drained
        }
        std::string block = std::move(queue_.front());
        lock.unlock();
        bool ok = EVP_DigestUpdate(sha_.get(), block.data(), block.size()) == 1;
        size_t done = 0;
        while (ok && done < block.size()) {
            ssize_t n = ::write(fd_, block.data() + done, block.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ok = false;
            } else {
                done += size_t(n);
            }
        }
        lock.lock();
        // Popped only now: Finish waits until the block is stored. An abort
        // may have emptied the queue meanwhile.
        if (!queue_.empty()) {
            queue_.pop_front();
        }
        if (!ok) {
            failed_ = true;
            queue_.clear();
        }
        changed_.notify_all();
        if (failed_) {
            return;
        }
    }
}

}  // namespace orvexd
