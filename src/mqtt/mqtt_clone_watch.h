// A cloned device id on a broker that does not say so. A broker that gives a
// client id to the last client to connect ends the other session with the
// reason "session taken over" (0x8E), and the session then pauses the longest;
// Debian's mosquitto 2.0.11 closes it without any reason. Two vehicles with one
// id then throw each other off within seconds of every connection, again and
// again: three sessions closed without a reason, each within 10 s of its
// CONNACK, within two minutes, are taken for that conflict.
#pragma once

#include <cstdint>

inline constexpr std::int64_t k_clone_quick_close_ms = 10000;  // CONNACK to close
inline constexpr std::int64_t k_clone_window_ms = 120000;      // first to last close
inline constexpr int k_clone_closes = 3;

// The closes seen, as a pure function of their times (steady milliseconds).
class mqtt_clone_watch {
public:
    // A session the broker accepted at connack_ms and closed at closed_ms without
    // a reason. True when it makes k_clone_closes quick ones within the window;
    // the count then starts afresh, so a conflict that goes on is told again
    // after as many closes more. A close later than the quick limit counts not.
    bool closed_without_reason(std::int64_t connack_ms, std::int64_t closed_ms);

private:
    std::int64_t quick_ms_[k_clone_closes] = {};  // the latest quick closes, oldest first
    int count_ = 0;
};

// The session loop's hook on a loss without a reason (MQTT thread only): one
// error naming the id when the closes look like a clone, and true then, for the
// longest pause as after 0x8E.
bool mqtt_clone_watch_session_lost(std::int64_t connack_ms, std::int64_t closed_ms);
