/*
 * Checks the sleep functions against the steady clock and the device time against the wall clock.
 * Sleeps are held to lower bounds, as the scheduler may lengthen them, and upper bounds are wide.
 * The periodic delay is judged by the deadline it carries from call to call in the caller's
 * timespec.
 */
#include "core/delay.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <time.h>

#include <chrono>

#include "core/device_time.h"

namespace {

using clock_type = std::chrono::steady_clock;

double elapsed_ms(void (*sleep)(int), int value)
{
    auto start = clock_type::now();
    sleep(value);
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

TEST(DelayTest, SleepsAtLeastTheGivenTime)
{
    EXPECT_GE(elapsed_ms(delay_ms, 999), 999.0);
    EXPECT_GE(elapsed_ms(delay_ms, 20), 20.0);
    EXPECT_GE(elapsed_ms(delay_us, 500000), 500.0);
    EXPECT_GE(elapsed_ms(delay_s, 1), 1000.0);
}

TEST(DelayTest, ZeroReturnsAtOnce)
{
    // generous: only a real sleep of a second or more would fail this
    EXPECT_LT(elapsed_ms(delay_s, 0), 500.0);
    EXPECT_LT(elapsed_ms(delay_ms, 0), 500.0);
}

std::int64_t monotonic_ms(const struct timespec &t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::int64_t monotonic_now_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return monotonic_ms(now);
}

TEST(DelayTest, PeriodsKeepTheirGridAndDropWhatWasMissed)
{
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    const std::int64_t start = monotonic_ms(next);
    for (int i = 0; i < 5; ++i) {
        delay_until_ms(next, 20);
    }
    // Each call moves the deadline by its period, 5 times 20 ms, however late the wake-ups were.
    EXPECT_EQ(monotonic_ms(next), start + 100) << "the deadlines stay on the grid";
    EXPECT_GE(monotonic_now_ms(), start + 100);

    // held up for more than a period: no sleep, and the grid starts again from now
    delay_ms(700);
    const std::int64_t late = monotonic_now_ms();
    // The old deadline plus 500 is start + 600, but after the 700 ms pause it is at least start +
    // 800, so that deadline has passed.
    delay_until_ms(next, 500);
    EXPECT_GE(monotonic_ms(next), late);
    EXPECT_LT(monotonic_now_ms() - late, 250) << "a missed period is not slept for";
}

TEST(DeviceTimeTest, MillisecondsFollowTheWallClock)
{
    struct timeval before;
    gettimeofday(&before, nullptr);
    int64_t now = get_current_time_millis();
    struct timeval after;
    gettimeofday(&after, nullptr);
    // Both bounds are cut to whole milliseconds like the result, so equality is allowed.
    EXPECT_GE(now, static_cast<int64_t>(before.tv_sec) * 1000 + before.tv_usec / 1000);
    EXPECT_LE(now, static_cast<int64_t>(after.tv_sec) * 1000 + after.tv_usec / 1000);
}

}  // namespace
