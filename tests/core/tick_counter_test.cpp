/*
 * Checks a counter built from a first value, a cap and a tick length in milliseconds, in its two
 * modes. Before start() it changes through tick() and assignment alone; after start() it also
 * follows the clock. The tests read it with load() and us_until() around real sleeps, so
 * clock-driven values are checked against bounds, while values at the cap or within a long tick
 * are checked exactly.
 */
#include "core/tick_counter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(TickCounterTest, StandingCounterMovesOnlyByTicksAndHoldsAtTheCap)
{
    tick_counter count{3, 5, 1};
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(count.load(), 3) << "a counter not started does not follow the clock";
    // The three ticks take the value from 3 to 4, to 5 and again to 5, the cap.
    count.tick();
    EXPECT_EQ(count.load(), 4);
    count.tick();
    count.tick();
    EXPECT_EQ(count.load(), 5);
    count = 0;
    EXPECT_EQ(count.load(), 0);
    count = 99;
    EXPECT_EQ(count.load(), 5) << "a value above the cap reads as the cap";
}

TEST(TickCounterTest, StartedCounterFollowsTheClockFromItsValue)
{
    tick_counter count{2, 1000, 5};
    count.start();
    const int at_start = count.load();
    EXPECT_GE(at_start, 2);
    std::this_thread::sleep_for(100ms);
    // at least 100 ms have passed: 20 ticks more; the upper bound only shows
    // that the count is not stuck at the cap
    EXPECT_GE(count.load(), 22);
    EXPECT_LT(count.load(), 1000);

    count = 0;
    std::this_thread::sleep_for(50ms);
    EXPECT_GE(count.load(), 10) << "a reset counts again from 0";
    EXPECT_LT(count.load(), 1000);
}

TEST(TickCounterTest, StartedCounterHoldsAtTheCapUntilReset)
{
    // 60 ms hold twelve ticks of 5 ms, well past the cap of 4.
    tick_counter count{0, 4, 5};
    count.start();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(count.load(), 4);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(count.load(), 4);
}

TEST(TickCounterTest, StartedCounterTakesValuesAndTicksExactly)
{
    // one-second ticks: nothing here takes half of one
    tick_counter count{0, 3, 1000};
    count.start();
    EXPECT_EQ(count.load(), 0);
    count = 2;
    EXPECT_EQ(count.load(), 2) << "an assigned value reads back at once";
    count.tick();
    EXPECT_EQ(count.load(), 3);
    count.tick();
    EXPECT_EQ(count.load(), 3) << "a tick at the cap changes nothing";
    count = 1;
    EXPECT_EQ(count.load(), 1) << "a reset after a long hold at the cap";
    count.start();
    EXPECT_EQ(count.load(), 1) << "a second start changes nothing";
}

TEST(TickCounterTest, TimeUntilAValueFallsHalfWayIntoItsTick)
{
    tick_counter standing{0, 6, 100};
    EXPECT_EQ(standing.us_until(5), -1) << "a counter not started has no time";

    tick_counter count{0, 6, 100};
    count.start();
    count = 0;
    // the fifth 100 ms tick after a reset comes 450 ms after it
    const std::int64_t wait = count.us_until(5);
    EXPECT_LE(wait, 450000);
    EXPECT_GT(wait, 250000) << "generous: only a thread held up for 200 ms fails this";
    // 6 is already past 5, so the wait is 0; -1 is kept for a counter that was not started.
    count = 6;
    EXPECT_EQ(count.us_until(5), 0) << "a value already reached";
}

}  // namespace
