// The pause policy between connection attempts, with a random source the test
// controls (exact bounds) and with the process's own source (the spread of many
// draws).
#include "mqtt/mqtt_backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

namespace {

constexpr std::uint64_t k_lowest = 0;
constexpr std::uint64_t k_highest = std::numeric_limits<std::uint64_t>::max();

// A source that gives what `value` holds at each draw.
mqtt_random_source constant(const std::uint64_t *value)
{
    return [value] { return *value; };
}

// The source value that draws the bound itself (the remainder at its top).
std::uint64_t top_of(std::int64_t bound_ms)
{
    return static_cast<std::uint64_t>(bound_ms - k_mqtt_pause_min_ms);
}

TEST(BackoffTest, BoundStartsAtOneSecondAndDoublesUpToTheLongest)
{
    std::uint64_t value = 0;
    mqtt_backoff b(10000, constant(&value));
    const std::int64_t expected_bounds[] = {1000, 2000, 4000, 8000, 10000, 10000, 10000};
    for (std::int64_t bound : expected_bounds) {
        ASSERT_EQ(b.bound_ms(), bound);
        value = k_lowest;
        mqtt_backoff probe = b;
        EXPECT_EQ(probe.next_pause_ms(0, false), k_mqtt_pause_min_ms) << "bound " << bound;
        value = top_of(bound);
        EXPECT_EQ(b.next_pause_ms(0, false), bound) << "the bound itself can be drawn";
    }
}

TEST(BackoffTest, OnlyAConnectionThatStayedUpThirtySecondsStartsTheBoundAgain)
{
    std::uint64_t value = 0;
    mqtt_backoff b(10000, constant(&value));
    for (int i = 0; i < 3; ++i) {
        b.next_pause_ms(0, false);
    }
    ASSERT_EQ(b.bound_ms(), 8000);

    b.connected(100000);
    b.next_pause_ms(100000 + k_mqtt_settled_ms - 1, false);  // lost just short of settled
    EXPECT_EQ(b.bound_ms(), 10000);

    b.connected(200000);
    value = top_of(1000);
    EXPECT_EQ(b.next_pause_ms(200000 + k_mqtt_settled_ms, false), 1000);
    EXPECT_EQ(b.last_bound_ms(), 1000);
    EXPECT_EQ(b.bound_ms(), 2000);

    // a settled connection counts once: failures after it grow the bound again
    b.next_pause_ms(300000, false);
    EXPECT_EQ(b.bound_ms(), 4000);
}

TEST(BackoffTest, ABusyBrokerGetsTheLongestBoundAtOnce)
{
    std::uint64_t value = top_of(30000);
    mqtt_backoff b(30000, constant(&value));
    EXPECT_EQ(b.next_pause_ms(0, true), 30000);
    EXPECT_EQ(b.bound_ms(), 30000);
    // even right after a settled connection
    b.connected(0);
    EXPECT_EQ(b.next_pause_ms(k_mqtt_settled_ms * 2, true), 30000);
}

TEST(BackoffTest, StartSpreadLiesWithinTwoSeconds)
{
    std::uint64_t value = k_lowest;
    mqtt_backoff b(10000, constant(&value));
    EXPECT_EQ(b.start_spread_ms(), 0);
    value = static_cast<std::uint64_t>(k_mqtt_start_spread_ms);
    EXPECT_EQ(b.start_spread_ms(), k_mqtt_start_spread_ms);
    value = k_highest;
    const std::int64_t any = b.start_spread_ms();
    EXPECT_GE(any, 0);
    EXPECT_LE(any, k_mqtt_start_spread_ms);
}

// Many draws of the process's own source under a bound held at 10 s: all within
// 0.1..10 s and spread over the whole range, ten equal bins each holding close to
// a tenth (binomial, n = 20000: a bin outside 8..12 % is about eight standard
// deviations away).
TEST(BackoffTest, SystemDrawsAreSpreadEvenlyOverTheWholeRange)
{
    mqtt_backoff b(10000, mqtt_random_from_system());
    constexpr int k_draws = 20000;
    std::vector<int> bins(10, 0);
    std::int64_t lowest = 1 << 30;
    std::int64_t highest = 0;
    for (int i = 0; i < k_draws; ++i) {
        const std::int64_t pause = b.next_pause_ms(0, true);
        ASSERT_GE(pause, k_mqtt_pause_min_ms);
        ASSERT_LE(pause, 10000);
        lowest = std::min(lowest, pause);
        highest = std::max(highest, pause);
        ++bins[std::min<std::int64_t>(9, (pause - k_mqtt_pause_min_ms) * 10 / (10000 - k_mqtt_pause_min_ms + 1))];
    }
    EXPECT_LT(lowest, 200);
    EXPECT_GT(highest, 9900);
    for (int n : bins) {
        EXPECT_GT(n, k_draws * 8 / 100);
        EXPECT_LT(n, k_draws * 12 / 100);
    }
}

// Two sources made one right after the other (two vehicles started together)
// draw different sequences.
TEST(BackoffTest, EachSourceIsSeededOnItsOwn)
{
    mqtt_random_source first = mqtt_random_from_system();
    mqtt_random_source second = mqtt_random_from_system();
    std::set<std::uint64_t> a;
    std::set<std::uint64_t> both;
    for (int i = 0; i < 8; ++i) {
        const std::uint64_t x = first();
        a.insert(x);
        both.insert(x);
        both.insert(second());
    }
    EXPECT_EQ(both.size(), a.size() * 2) << "the two sequences share values";
}

}  // namespace
