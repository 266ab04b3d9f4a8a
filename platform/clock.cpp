/*
 * Sends every timed wait through one process-wide clock pointer, which starts at a real
 * steady-clock implementation. ScopedClock swaps in another clock and puts the previous one back
 * when it is destroyed, so nested scopes must end in the reverse order of their creation.
 */
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace platform {
namespace {

class RealClock : public Clock {
public:
    void SleepMs(int64_t ms) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    int64_t NowMs() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

RealClock realClock;
// Atomic, so a thread reading the clock while a test installs one always sees a whole pointer.
std::atomic<Clock*> current{&realClock};

}  // namespace

Clock& CurrentClock() {
    return *current.load();
}

ScopedClock::ScopedClock(Clock& clock) : previous_(current.exchange(&clock)) {}
ScopedClock::~ScopedClock() {
    current.store(previous_);
}

void FakeClock::SleepMs(int64_t ms) {
    now_ += ms;
    slept_ += ms;
    ++count_;
}
int64_t FakeClock::NowMs() {
    return now_;
}
int64_t FakeClock::sleptMs() const {
    return slept_;
}
int FakeClock::sleepCount() const {
    return count_;
}

}  // namespace platform
