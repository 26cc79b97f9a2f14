/*
 * Throttles repeated events by remembering each kind's last logged time.
 */
#include "mqtt/mqtt_log_limit.h"

bool mqtt_log_limit::due(const std::string &kind, std::int64_t now_ms, int *held_back)
{
    *held_back = 0;
    const auto found = kinds_.find(kind);
    if (found == kinds_.end()) {
        kinds_[kind] = record{now_ms, 0};
        return true;
    }
    record &r = found->second;
    if (now_ms - r.logged_ms < period_ms_) {
        // logged_ms stays unchanged here, so a steady stream still gets through once per period.
        ++r.held_back;
        return false;
    }
    *held_back = r.held_back;
    r = record{now_ms, 0};
    return true;
}
