// Simulated board: the WiringPi delays.
#include <time.h>

#include <cerrno>
#include <mutex>

#include "sim_internal.h"
#include "wiringPi.h"

using sim::detail::Board;
using sim::detail::board;

namespace {

// Below this a sleep would overshoot by far more than the wait itself, so
// the wait spins on the monotonic clock, as the board's own library does.
constexpr unsigned k_spin_below_us = 100;

// Both nanosecond parts are below one second, so a single carry keeps tv_nsec in range: 5 s
// 999500000 ns plus 1000000 ns gives 6 s 500000 ns.
struct timespec deadline_after(const struct timespec& start, long long wait_ns)
{
    struct timespec end = start;
    end.tv_sec += static_cast<time_t>(wait_ns / 1000000000);
    end.tv_nsec += static_cast<long>(wait_ns % 1000000000);
    if (end.tv_nsec >= 1000000000) {
        end.tv_sec += 1;
        end.tv_nsec -= 1000000000;
    }
    return end;
}

bool reached(const struct timespec& now, const struct timespec& end)
{
    return now.tv_sec > end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec >= end.tv_nsec);
}

void sleep_until(const struct timespec& end)
{
    // The deadline is absolute, so a sleep interrupted by a signal resumes toward the same end and
    // the wait does not grow.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
    }
}

void note_wait(const char* name, unsigned amount)
{
    Board& b = board();
    // Held only for the log entry; the caller waits after it is released, so other threads can use
    // the board meanwhile.
    std::lock_guard lock(b.mu);
    b.note(name, {static_cast<long long>(amount)}, 0, false);
}

}  // namespace

void delay(unsigned int how_long_ms)
{
    struct timespec start;
    // Read before note_wait, so time spent getting the board's lock counts toward the delay.
    clock_gettime(CLOCK_MONOTONIC, &start);
    note_wait("delay", how_long_ms);
    sleep_until(deadline_after(start, static_cast<long long>(how_long_ms) * 1000000));
}

void delayMicroseconds(unsigned int how_long_us)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    note_wait("delayMicroseconds", how_long_us);
    const struct timespec end = deadline_after(start, static_cast<long long>(how_long_us) * 1000);
    if (how_long_us >= k_spin_below_us) {
        sleep_until(end);
        return;
    }
    struct timespec now;
    // The clock is read at least once, so a wait of 0 ends after one pass.
    do {
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while (!reached(now, end));
}
