// At most one log line per period for each kind of a repeated event (a broker
// that refuses the login at every attempt, a reconnect pause or two apart), as
// a pure function of the time: the line that is let through says how many were
// held back since the last one.
#pragma once

#include <cstdint>
#include <map>
#include <string>

inline constexpr std::int64_t k_refusal_log_period_ms = 60000;

class mqtt_log_limit {
public:
    explicit mqtt_log_limit(std::int64_t period_ms) : period_ms_(period_ms) {}
    // True when the event of this kind at now_ms (steady milliseconds) is to be
    // logged: the first one, and the first after a whole period since the last
    // logged. *held_back: the events of the kind not logged since that one.
    bool due(const std::string &kind, std::int64_t now_ms, int *held_back);

private:
    struct record {
        std::int64_t logged_ms;
        int held_back;
    };
    std::int64_t period_ms_;
    std::map<std::string, record> kinds_;  // a few kinds: one per reason and user name
};
