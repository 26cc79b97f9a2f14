/*
 * Relative sleeps pass one timespec to nanosleep; the periodic ones keep an absolute deadline in
 * the caller's next, so work done between calls does not stretch the period.
 */
#include "core/delay.h"

#include <time.h>

#include <cerrno>

void (*g_sleep_s)(int s) = delay_s;

void delay_ms(int ms)
{
    struct timespec ts;
    ts.tv_sec = 0;
    ts.tv_nsec = static_cast<long>(ms * 1000000);
    nanosleep(&ts, nullptr);
}

void delay_s(int s)
{
    struct timespec ts;
    ts.tv_sec = s;
    ts.tv_nsec = 0;
    nanosleep(&ts, nullptr);
}

void delay_us(int us)
{
    struct timespec ts;
    ts.tv_sec = 0;
    ts.tv_nsec = static_cast<long>(us) * 1000;
    nanosleep(&ts, nullptr);
}

void delay_until_ms(struct timespec &next, int ms)
{
    delay_until_us(next, static_cast<std::int64_t>(ms) * 1000);
}

void delay_until_us(struct timespec &next, std::int64_t us)
{
    next.tv_nsec += static_cast<long>(us % 1000000) * 1000;
    // Carries before the remainder is taken: 5.9 s plus 250000 us gives 1150000000 ns, hence 6 s
    // and 150000000 ns.
    next.tv_sec += static_cast<time_t>(us / 1000000 + next.tv_nsec / 1000000000);
    next.tv_nsec %= 1000000000;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec >= next.tv_nsec)) {
        next = now;
        return;
    }
    // The deadline is absolute, so sleeping again after a signal adds no time.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
}
