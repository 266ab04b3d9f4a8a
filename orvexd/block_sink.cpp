/*
 * Hands blocks from a receiving thread to a storing thread through a single slot, waiting_. Push
 * waits until the slot is empty, moves up to kBatchBlocks blocks into it and wakes Run, which
 * swaps the batch out under the lock, then hashes and writes it unlocked. All state is guarded by
 * mutex_, and every change is announced on changed_. Finish belongs after the last Push: it waits
 * until the slot is empty and nothing is being stored, then closes. A failed write sets failed_,
 * which ends Run and makes every later Push return false.
 */
#include "orvexd/block_sink.h"

#include <algorithm>
#include <iterator>

#include "platform/write_all.h"

namespace orvexd {

BlockSink::BlockSink(int fd) : fd_(fd) {
    // If the hash could not start, no thread runs and ok() stays false.
    if (!sha_.ok()) {
        return;
    }
    waiting_.reserve(kBatchBlocks);
    spares_.reserve(kMaxSpares);
    thread_ = std::thread([this] { Run(); });
    started_ = true;
}

BlockSink::~BlockSink() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        waiting_.clear();
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool BlockSink::Push(std::vector<std::string>* blocks) {
    auto next = blocks->begin();
    while (next != blocks->end()) {
        auto end = next + std::min<std::ptrdiff_t>(kBatchBlocks, blocks->end() - next);
        std::unique_lock lock(mutex_);
        // Waits for the slot, not for storing, so one batch may be stored while the next one
        // waits.
        changed_.wait(lock, [&] { return failed_ || waiting_.empty(); });
        if (failed_) {
            blocks->clear();
            return false;
        }
        waiting_.assign(std::make_move_iterator(next), std::make_move_iterator(end));
        next = end;
        changed_.notify_all();
    }
    blocks->clear();
    return true;
}

bool BlockSink::Push(std::string&& block) {
    std::vector<std::string> one;
    one.push_back(std::move(block));
    return Push(&one);
}

std::string BlockSink::Spare() {
    std::lock_guard lock(mutex_);
    if (spares_.empty()) {
        return {};
    }
    std::string spare = std::move(spares_.back());
    spares_.pop_back();
    return spare;
}

std::string BlockSink::Finish() {
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return failed_ || (waiting_.empty() && !storing_); });
        closing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    // Read without the lock: the thread has been joined, so nothing writes it any more.
    if (failed_) {
        return {};
    }
    return sha_.HexDigest();
}

bool BlockSink::Store(const std::string& block) {
    // The short-circuit skips the write when hashing fails.
    return sha_.Update(block.data(), block.size()) && platform::WriteAll(fd_, block);
}

void BlockSink::Run() {
    std::vector<std::string> batch;
    batch.reserve(kBatchBlocks);
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return closing_ || !waiting_.empty(); });
        if (closing_) {
            return;  // Finish waited until everything was stored; a destructor drops the rest
        }
        batch.swap(waiting_);
        storing_ = true;
        changed_.notify_all();  // room for the next batch
        lock.unlock();
        bool ok = true;
        for (const std::string& block : batch) {
            // After the first failure, the remaining blocks are neither hashed nor written.
            ok = ok && Store(block);
        }
        lock.lock();
        for (std::string& block : batch) {
            if (spares_.size() < kMaxSpares) {
                block.clear();  // keeps the buffer
                spares_.push_back(std::move(block));
            }
        }
        batch.clear();
        storing_ = false;
        if (!ok) {
            failed_ = true;
            waiting_.clear();
        }
        changed_.notify_all();
        if (failed_) {
            return;
        }
    }
}

}  // namespace orvexd
