/*
 * Keeps the latest quick closes in a short sliding array and compares oldest with newest; the free
 * function feeds it from one instance that lasts across sessions.
 */
#include "mqtt/mqtt_clone_watch.h"

#include "modules/logger/mylog.h"
#include "mqtt/mqtt_session_options.h"

bool mqtt_clone_watch::closed_without_reason(std::int64_t connack_ms, std::int64_t closed_ms)
{
    // A slow close leaves the quick ones already held in place.
    if (closed_ms - connack_ms > k_clone_quick_close_ms) {
        return false;
    }
    if (count_ == k_clone_closes) {
        for (int i = 1; i < k_clone_closes; ++i) {
            quick_ms_[i - 1] = quick_ms_[i];
        }
        --count_;
    }
    quick_ms_[count_++] = closed_ms;
    // Closes at 0, 50 and 130 s span too long; one at 140 s then drops the first, and 90 s fits.
    if (count_ < k_clone_closes || closed_ms - quick_ms_[0] > k_clone_window_ms) {
        return false;
    }
    count_ = 0;
    return true;
}

bool mqtt_clone_watch_session_lost(std::int64_t connack_ms, std::int64_t closed_ms)
{
    static mqtt_clone_watch s_watch;
    if (!s_watch.closed_without_reason(connack_ms, closed_ms)) {
        return false;
    }
    const char *id = mqtt_session_client_id();
    my_zlog_error("代理在会话建立后不久一再无故断开设备号 %s 的会话：可能另一台车在用同一设备号", id ? id : "");
    return true;
}
