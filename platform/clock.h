// The one seam for blocking waits (connect retries, job polls, the restart
// delay). The program sleeps for real; tests install a FakeClock so that a
// five-minute retry loop runs in microseconds.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    virtual void SleepMs(int64_t ms) = 0;
    virtual int64_t NowMs() = 0;  // monotonic
};

// The clock in use: the real one unless a test has installed another.
Clock& CurrentClock();
inline void SleepMs(int64_t ms) {
    CurrentClock().SleepMs(ms);
}
inline int64_t NowMs() {
    return CurrentClock().NowMs();
}

// Installs a clock for the lifetime of the object (tests only).
class ScopedClock {
public:
    explicit ScopedClock(Clock& clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* previous_;
};

// Time that moves only when somebody sleeps; records every sleep.
class FakeClock : public Clock {
public:
    void SleepMs(int64_t ms) override;
    int64_t NowMs() override;
    int64_t sleptMs() const;
    int sleepCount() const;

private:
    std::atomic<int64_t> now_{0};
    std::atomic<int64_t> slept_{0};
    std::atomic<int> count_{0};
};

}  // namespace platform
