#include "mqtt/mqtt_backoff.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <utility>

namespace {

// The kernel's random bytes; where they cannot be had (a kernel without
// getrandom), the clock in nanoseconds and the process id, which still differ
// between two processes.
std::uint64_t process_seed()
{
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) {
        return seed;
    }
    const auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
    return static_cast<std::uint64_t>(ns) ^ (static_cast<std::uint64_t>(getpid()) << 32);
}

}  // namespace

mqtt_random_source mqtt_random_from_system(void)
{
    auto engine = std::make_shared<std::mt19937_64>(process_seed());
    return [engine] { return (*engine)(); };
}

mqtt_backoff::mqtt_backoff(std::int64_t longest_ms, mqtt_random_source random)
    : longest_ms_(std::max(longest_ms, k_mqtt_first_bound_ms)), random_(std::move(random))
{
}

std::int64_t mqtt_backoff::draw(std::int64_t lo, std::int64_t hi)
{
    const auto span = static_cast<std::uint64_t>(hi - lo) + 1;
    // the bias of the remainder is below 2^-40 for spans of minutes
    return lo + static_cast<std::int64_t>(random_() % span);
}

std::int64_t mqtt_backoff::start_spread_ms() { return draw(0, k_mqtt_start_spread_ms); }

void mqtt_backoff::connected(std::int64_t now_ms) { connected_at_ms_ = now_ms; }

std::int64_t mqtt_backoff::next_pause_ms(std::int64_t now_ms, bool at_longest)
{
    if (connected_at_ms_ >= 0 && now_ms - connected_at_ms_ >= k_mqtt_settled_ms) {
        bound_ms_ = k_mqtt_first_bound_ms;
    }
    connected_at_ms_ = -1;
    if (at_longest) {
        bound_ms_ = longest_ms_;
    }
    last_bound_ms_ = bound_ms_;
    const std::int64_t pause = draw(k_mqtt_pause_min_ms, bound_ms_);
    bound_ms_ = std::min(bound_ms_ * 2, longest_ms_);
    return pause;
}
