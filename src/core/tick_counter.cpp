#include "core/tick_counter.h"

#include <time.h>

#include <algorithm>

namespace {

std::int64_t monotonic_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

int tick_counter::load() const
{
    const std::int64_t zero = zero_us_.load();
    if (zero == k_standing) {
        return value_.load();
    }
    const std::int64_t ticks = (monotonic_us() - zero) / tick_us_;
    return static_cast<int>(std::clamp<std::int64_t>(ticks, 0, cap_));
}

tick_counter &tick_counter::operator=(int value)
{
    value = std::clamp(value, 0, cap_);
    if (zero_us_.load() == k_standing) {
        value_ = value;
    } else {
        // the middle of the tick, so that a read right away gives value
        zero_us_ = monotonic_us() - value * tick_us_ - tick_us_ / 2;
    }
    return *this;
}

void tick_counter::tick()
{
    std::int64_t zero = zero_us_.load();
    if (zero == k_standing) {
        // +1, held at the cap, in one step: a reset between a plain increment and
        // its clamp would otherwise be lost.
        int v = value_.load();
        while (v < cap_ && !value_.compare_exchange_weak(v, v + 1)) {
        }
        return;
    }
    while (load() < cap_ && !zero_us_.compare_exchange_weak(zero, zero - tick_us_)) {
    }
}

void tick_counter::start()
{
    std::int64_t expected = k_standing;
    const std::int64_t zero = monotonic_us() - value_.load() * tick_us_ - tick_us_ / 2;
    zero_us_.compare_exchange_strong(expected, zero);
}

std::int64_t tick_counter::us_until(int value) const
{
    const std::int64_t zero = zero_us_.load();
    if (zero == k_standing) {
        return -1;
    }
    return std::max<std::int64_t>(zero + std::clamp(value, 0, cap_) * tick_us_ - monotonic_us(), 0);
}
