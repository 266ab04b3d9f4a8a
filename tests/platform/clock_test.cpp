/*
 * Checks that a FakeClock installed through ScopedClock makes SleepMs return at once while
 * counting the sleeps and moving NowMs forward by their sum, and that AutoResetEvent lets one wait
 * through for each Set.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/auto_reset_event.h"
#include "platform/clock.h"

TEST(Clock, FakeClockRecordsSleepsWithoutWaiting) {
    platform::FakeClock fake;
    platform::ScopedClock use(fake);
    platform::SleepMs(10000);
    platform::SleepMs(500);
    EXPECT_EQ(fake.sleepCount(), 2);
    EXPECT_EQ(fake.sleptMs(), 10500);
    EXPECT_EQ(platform::NowMs(), 10500);
}

TEST(AutoResetEvent, WakesOneWaitAndClears) {
    AutoResetEvent event;
    EXPECT_FALSE(event.WaitFor(std::chrono::milliseconds(0)));
    event.Set();
    EXPECT_TRUE(event.WaitFor(std::chrono::milliseconds(0)));
    EXPECT_FALSE(event.WaitFor(std::chrono::milliseconds(0)));  // cleared by the first wait

    // A Set from another thread must release a Wait that is already blocking or about to block;
    // either order ends the wait.
    std::thread setter([&] { event.Set(); });
    event.Wait();
    setter.join();
}
