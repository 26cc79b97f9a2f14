// The pauses before connection attempts, "full jitter": every pause is drawn
// uniformly between k_mqtt_pause_min_ms and a bound that starts at one second and
// doubles after every failed attempt or short-lived connection, up to the longest
// pause; it goes back to one second only after a connection has stayed up
// k_mqtt_settled_ms. A fleet that loses its broker at the same instant then comes
// back spread over the whole bound instead of in the same second. Pure: the time
// comes in as an argument, the randomness from the source it is given.
#pragma once

#include <cstdint>
#include <functional>

inline constexpr std::int64_t k_mqtt_pause_min_ms = 100;
inline constexpr std::int64_t k_mqtt_first_bound_ms = 1000;
// A connection up this long counts as settled: the next loss starts the bound afresh.
inline constexpr std::int64_t k_mqtt_settled_ms = 30000;
// The first attempt after start waits up to this much more, so that vehicles
// switched on together (a depot's power coming back) do not connect together.
inline constexpr std::int64_t k_mqtt_start_spread_ms = 2000;

// Uniformly distributed 64-bit values.
using mqtt_random_source = std::function<std::uint64_t()>;

// A source seeded once per process from the kernel's random bytes (getrandom),
// so that two vehicles started in the same microsecond still draw apart.
mqtt_random_source mqtt_random_from_system(void);

class mqtt_backoff {
public:
    mqtt_backoff(std::int64_t longest_ms, mqtt_random_source random);

    // The extra wait before the very first attempt: 0..k_mqtt_start_spread_ms.
    std::int64_t start_spread_ms();
    // A connection came up at now_ms.
    void connected(std::int64_t now_ms);
    // The pause before the next attempt, after a failed attempt or a lost
    // connection at now_ms; the bound then doubles. at_longest: the broker said it
    // is busy (or must not see this client for a while): the bound is at its
    // longest at once.
    std::int64_t next_pause_ms(std::int64_t now_ms, bool at_longest);
    // The bound the next pause is drawn under (before next_pause_ms changes it).
    std::int64_t bound_ms() const { return bound_ms_; }
    // The bound the last pause was drawn under.
    std::int64_t last_bound_ms() const { return last_bound_ms_; }
    std::int64_t longest_ms() const { return longest_ms_; }

private:
    // Uniform in lo..hi, both included.
    std::int64_t draw(std::int64_t lo, std::int64_t hi);

    std::int64_t longest_ms_;
    mqtt_random_source random_;
    std::int64_t bound_ms_ = k_mqtt_first_bound_ms;
    std::int64_t last_bound_ms_ = k_mqtt_first_bound_ms;
    std::int64_t connected_at_ms_ = -1;  // -1: no connection since the last pause
};
