// A count of fixed ticks held at a cap, worked out from the monotonic clock
// when it is read instead of being counted up by a thread that wakes on every
// tick. Until it is started it stands still at its value and moves only by
// tick(), one step at a time: the unit tests drive it that way.
#pragma once

#include <atomic>
#include <cstdint>

class tick_counter {
public:
    constexpr tick_counter(int start, int cap, int tick_ms)
        : value_(start), cap_(cap), tick_us_(static_cast<std::int64_t>(tick_ms) * 1000)
    {
    }
    tick_counter(const tick_counter &) = delete;
    tick_counter &operator=(const tick_counter &) = delete;

    // Ticks since the count was 0, at most the cap.
    int load() const;
    operator int() const { return load(); }
    // The count reads value now and goes on from there.
    tick_counter &operator=(int value);
    void store(int value) { *this = value; }
    // One tick on, held at the cap.
    void tick();
    // From now on the count follows the monotonic clock, from its present value.
    void start();
    // Microseconds until the count reaches value (0 or less once it has); -1 for a
    // counter not started.
    std::int64_t us_until(int value) const;

private:
    static constexpr std::int64_t k_standing = INT64_MIN;

    // Monotonic time in microseconds at which the count was 0; k_standing until started.
    std::atomic<std::int64_t> zero_us_{k_standing};
    std::atomic<int> value_;  // the count while standing
    const int cap_;
    const std::int64_t tick_us_;
};
