#include "core/delay.h"

#include <gtest/gtest.h>
#include <sys/time.h>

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

TEST(DeviceTimeTest, MillisecondsFollowTheWallClock)
{
    struct timeval before;
    gettimeofday(&before, nullptr);
    int64_t now = get_current_time_millis();
    struct timeval after;
    gettimeofday(&after, nullptr);
    EXPECT_GE(now, static_cast<int64_t>(before.tv_sec) * 1000 + before.tv_usec / 1000);
    EXPECT_LE(now, static_cast<int64_t>(after.tv_sec) * 1000 + after.tv_usec / 1000);
}

}  // namespace
