/*
 * Relays loopback TCP connections to a target port through delay lines that mimic a link with
 * fixed bandwidth and one-way delay. The DelayRelay constructor listens on a kernel-chosen
 * loopback port and starts an acceptor thread. For each client, the acceptor connects to the
 * target and builds a Link of two Lines, client to server and server to client. In each Line a
 * reader thread stamps chunks with a due time and a writer thread sends them once due. Every
 * thread watches the shared stop_ flag, which the destructor or the lifetime's end sets, and
 * Watch/WatchedSeconds time a byte span on the upstream line.
 */
#include "relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <utility>
#include <vector>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
// Each read takes at most this many bytes, so a chunk is the unit of delay and of queue
// accounting.
constexpr size_t kChunkBytes = 65536;
// Every wait wakes at this period to recheck stop, so a stop is noticed within about 50 ms.
constexpr int kPollMs = 50;

// Failures of both calls are ignored; TCP_NODELAY keeps small chunks from being held back once
// they are due.
void NonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Waits until fd is ready for events; false when the relay stops first.
bool Ready(int fd, short events, const std::atomic<bool>& stop) {
    while (!stop) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, kPollMs);
        // A timeout loops again, and a hangup or error in revents still counts as ready, so the
        // following read or write reports it.
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return false;
}

}  // namespace

// One relayed connection: two delay lines, each with a reader and a writer.
class DelayRelay::Link {
public:
    Link(int client, int server, const Options& options, const std::atomic<bool>& stop,
         Watched* watched)
        : client_(client), server_(server) {
        const double lineBytes =
            options.bytesPerSecond * std::chrono::duration<double>(options.delay).count();
        // With 1,000,000 bytes/s and 100 ms delay, lineBytes is 100,000 and twice that is 200,000,
        // so cap is the 4 MiB floor (4,194,304).
        const size_t cap = std::max<size_t>(4 << 20, static_cast<size_t>(2 * lineBytes));
        up_ = std::make_unique<Line>(client, server, options, cap, stop, watched);
        // Only the upstream line gets watched_, so watched offsets count client-to-server bytes.
        down_ = std::make_unique<Line>(server, client, options, cap, stop, nullptr);
    }
    // The Lines go first because their threads still use both descriptors, and closing earlier
    // could let the numbers be reused under them.
    ~Link() {
        up_.reset();
        down_.reset();
        ::close(client_);
        ::close(server_);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Accept reaps a Link only once both writers have set done_.
    bool Done() const { return up_->Done() && down_->Done(); }

private:
    class Line {
    public:
        Line(int from, int to, const Options& options, size_t cap, const std::atomic<bool>& stop,
             Watched* watched)
            : from_(from), to_(to), options_(options), cap_(cap), stop_(stop), watched_(watched) {
            reader_ = std::thread([this] { Read(); });
            writer_ = std::thread([this] { Write(); });
        }
        // broken_ wakes the condition waits, and the shutdowns end any read or poll still pending,
        // so both joins return.
        ~Line() {
            {
                std::lock_guard lock(mutex_);
                broken_ = true;
            }
            changed_.notify_all();
            // A line still running stops: its peer's sockets are shut.
            ::shutdown(from_, SHUT_RDWR);
            ::shutdown(to_, SHUT_RDWR);
            reader_.join();
            writer_.join();
        }
        Line(const Line&) = delete;
        Line& operator=(const Line&) = delete;

        bool Done() {
            std::lock_guard lock(mutex_);
            return done_;
        }

    private:
        struct Chunk {
            Clock::time_point due;
            std::vector<char> bytes;  // empty: the sender closed
        };

        // Reading pauses while held_ is at cap, leaving data in the socket so the sender's TCP
        // backs off. linkFree models serialisation: at 1,000,000 bytes/s a 65,536-byte chunk holds
        // the link 65.5 ms after the later of now and the previous chunk's end, and is due that
        // time plus delay.
        void Read() {
            Clock::time_point linkFree = Clock::now();
            for (;;) {
                {
                    std::unique_lock lock(mutex_);
                    while (!broken_ && !stop_ && held_ >= cap_) {
                        changed_.wait_for(lock, std::chrono::milliseconds(kPollMs));
                    }
                    if (broken_ || stop_) {
                        return;
                    }
                }
                if (!Ready(from_, POLLIN, stop_)) {
                    Break();
                    return;
                }
                std::vector<char> bytes(kChunkBytes);
                const ssize_t n = ::read(from_, bytes.data(), bytes.size());
                // Readiness can still be followed by EAGAIN, so the reader simply waits again.
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    continue;
                }
                const Clock::time_point now = Clock::now();
                // End of file leaves an empty chunk, queued as the close marker; an error also
                // gives size 0 but only marks the line broken.
                bytes.resize(n > 0 ? size_t(n) : 0);
                linkFree =
                    std::max(now, linkFree) +
                    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        static_cast<double>(bytes.size()) / options_.bytesPerSecond));
                {
                    std::lock_guard lock(mutex_);
                    if (n < 0) {
                        broken_ = true;
                    } else {
                        held_ += bytes.size();
                        queue_.push_back({linkFree + options_.delay, std::move(bytes)});
                    }
                }
                changed_.notify_all();
                if (n <= 0) {
                    return;
                }
            }
        }

        // Due times never decrease, because linkFree is monotonic and delay is fixed, so sending
        // strictly from the front keeps order and timing.
        void Write() {
            for (;;) {
                Chunk chunk;
                {
                    std::unique_lock lock(mutex_);
                    while (!broken_ && !stop_ && queue_.empty()) {
                        changed_.wait_for(lock, std::chrono::milliseconds(kPollMs));
                    }
                    if (broken_ || stop_) {
                        done_ = true;
                        return;
                    }
                    // Only this thread pops and the reader only appends, so the front stays the
                    // same while waiting for it.
                    const Clock::time_point due = queue_.front().due;
                    while (!broken_ && !stop_ && Clock::now() < due) {
                        changed_.wait_until(lock, due);
                    }
                    if (broken_ || stop_) {
                        done_ = true;
                        return;
                    }
                    chunk = std::move(queue_.front());
                    queue_.pop_front();
                }
                // The half close is passed on: the destination sees end of file while the other
                // direction keeps running.
                if (chunk.bytes.empty()) {
                    ::shutdown(to_, SHUT_WR);
                    std::lock_guard lock(mutex_);
                    done_ = true;
                    return;
                }
                size_t sent = 0;
                while (sent < chunk.bytes.size()) {
                    const ssize_t n =
                        ::write(to_, chunk.bytes.data() + sent, chunk.bytes.size() - sent);
                    if (n > 0) {
                        sent += size_t(n);
                    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                        if (!Ready(to_, POLLOUT, stop_)) {
                            break;
                        }
                    } else {
                        break;
                    }
                }
                // A short write means the destination failed or the relay stopped, and the whole
                // connection is torn down.
                if (sent < chunk.bytes.size()) {
                    Break();
                    std::lock_guard lock(mutex_);
                    done_ = true;
                    return;
                }
                // held_ counts bytes queued or being written, so it drops only after the full
                // chunk went out, which may free the reader.
                Note(chunk.bytes.size());
                {
                    std::lock_guard lock(mutex_);
                    held_ -= chunk.bytes.size();
                }
                changed_.notify_all();
            }
        }

        // Passed bytes on: the watched span's ends.
        void Note(size_t bytes) {
            if (watched_ == nullptr) {
                return;
            }
            const uint64_t before = passed_;
            passed_ += bytes;
            std::lock_guard lock(watched_->mutex);
            // A to of zero means no span is being watched.
            if (watched_->to == 0) {
                return;
            }
            if (before < watched_->from && passed_ >= watched_->from) {
                spanStart_ = Clock::now();
            }
            if (before < watched_->to && passed_ >= watched_->to && before >= watched_->from) {
                watched_->seconds =
                    std::chrono::duration<double>(Clock::now() - spanStart_).count();
            }
        }

        // Either end failed: the connection goes, as a cut link would.
        void Break() {
            {
                std::lock_guard lock(mutex_);
                broken_ = true;
            }
            changed_.notify_all();
            ::shutdown(from_, SHUT_RDWR);
            ::shutdown(to_, SHUT_RDWR);
        }

        int from_;
        int to_;
        // This refers to the relay's own options_, as stop_ does to its flag; the relay outlives
        // every Link.
        const Options& options_;
        size_t cap_;
        const std::atomic<bool>& stop_;
        Watched* watched_;
        // passed_ and spanStart_ are touched only by the writer thread, so they take no lock.
        uint64_t passed_ = 0;  // the writer's
        Clock::time_point spanStart_;
        std::mutex mutex_;
        std::condition_variable changed_;
        std::deque<Chunk> queue_;
        size_t held_ = 0;
        bool broken_ = false;
        bool done_ = false;
        std::thread reader_;
        std::thread writer_;
    };

    int client_;
    int server_;
    std::unique_ptr<Line> up_;
    std::unique_ptr<Line> down_;
};

// The address's port is zero, so bind picks a free port, and getsockname reads it back. On any
// failure no acceptor starts.
DelayRelay::DelayRelay(uint16_t targetPort, Options options)
    : targetPort_(targetPort), options_(options), end_(Clock::now() + options.lifetime) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
}

// stop_ is set first so Accept leaves its loop within one poll period. The join comes before
// clearing links_ because the acceptor thread also uses links_.
DelayRelay::~DelayRelay() {
    stop_ = true;
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    links_.clear();
    if (listener_ >= 0) {
        ::close(listener_);
    }
}

void DelayRelay::Accept() {
    while (!stop_ && Clock::now() < end_) {
        pollfd p{listener_, POLLIN, 0};
        // Finished links are reaped only on an idle or failed poll.
        if (::poll(&p, 1, kPollMs) <= 0) {
            links_.remove_if([](const std::unique_ptr<Link>& link) { return link->Done(); });
            continue;
        }
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(targetPort_);
        // connect runs while the socket is still blocking, so the target connection is established
        // before any relaying starts.
        if (server < 0 ||
            ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            ::close(client);
            if (server >= 0) {
                ::close(server);
            }
            continue;
        }
        NonBlocking(client);
        NonBlocking(server);
        // Every Link shares watched_, so a watch applies to whichever connection's upstream
        // crosses the span.
        links_.push_back(std::make_unique<Link>(client, server, options_, stop_, &watched_));
    }
    // The lifetime is over (or the owner stops us): every connection goes.
    stop_ = true;
    // Clearing joins every Line thread, so the destructor's later clear finds nothing.
    links_.clear();
}

}  // namespace bench

namespace bench {

// A seconds value of -1 means the current span has not completed yet.
void DelayRelay::Watch(uint64_t from, uint64_t to) {
    std::lock_guard lock(watched_.mutex);
    watched_.from = from;
    watched_.to = to;
    watched_.seconds = -1;
}

double DelayRelay::WatchedSeconds() {
    std::lock_guard lock(watched_.mutex);
    // The result is handed out once and reset to -1, so repeated calls return -1 until another
    // span completes.
    return std::exchange(watched_.seconds, -1);
}

}  // namespace bench
