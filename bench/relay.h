// A TCP relay on loopback that stands in for a long link between sites:
// what it passes arrives a fixed time later in each direction, at most at a
// given rate. It listens on 127.0.0.1 (port 0) and connects every client it
// accepts to 127.0.0.1:targetPort.
//
// Each direction is a delay line: a chunk read at time t leaves when the
// link is free, takes its size / rate on the link, and is written out the
// delay later. What a direction holds is bounded (twice the bytes the link
// carries in one delay, at least 4 MiB); a full line stops reading, so the
// sender's TCP pushes back as on a real link. The relay ends the TCP
// connections at both ends (their own windows never see the delay), so it
// favours a plain TCP copy, if anything; windows the endpoints keep
// themselves (HTTP/2's) see the whole round trip.
//
// Bounded: a relay stops by itself after its lifetime, and its destructor
// closes every connection and joins every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace bench {

class DelayRelay {
public:
    struct Options {
        std::chrono::milliseconds delay{20};  // each direction
        double bytesPerSecond = 125e6;        // 1 Gbit/s
        std::chrono::seconds lifetime{900};
    };

    DelayRelay(uint16_t targetPort, Options options);
    ~DelayRelay();
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    // Where clients connect; 0 when the relay could not listen.
    uint16_t port() const { return port_; }

    // Times the bulk of the next transfer towards the server: from the
    // moment a connection has passed `from` bytes that way to the moment it
    // has passed `to` (the calls before and after a delivery stay out, as
    // they would for a plain copy). Seconds, or a negative value when no
    // connection got that far since the last call.
    void Watch(uint64_t from, uint64_t to);
    double WatchedSeconds();

private:
    class Link;
    void Accept();

    uint16_t targetPort_;
    Options options_;
    std::chrono::steady_clock::time_point end_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    struct Watched {
        std::mutex mutex;
        uint64_t from = 0;
        uint64_t to = 0;
        double seconds = -1;
    };
    Watched watched_;
    std::list<std::unique_ptr<Link>> links_;
    std::thread acceptor_;
};

}  // namespace bench
