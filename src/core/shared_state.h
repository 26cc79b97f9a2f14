// The counters and flags the threads of the process share: the floor every
// subsystem stands on. It includes nothing of the controller, so any unit may
// read them without pulling in the start-up or the thread table.
#pragma once

#include <pthread.h>

#include <atomic>

#include "core/tick_counter.h"

inline constexpr int k_idle_tick_ms = 100;
inline constexpr int k_idle_stopped_count = 6;

// 100 ms ticks since the last well-formed message; above 5 while the vehicle stands
// stopped for idleness. Every increment and reset under g_exit_count_mutex. It
// counts from the start of the idle-stop ticker on, the ticks falling half-way
// between whole 100 ms after the message: the fifth comes 450 ms after it.
// The mutex inherits priority (where the system allows): the ticker that takes
// it runs at a real-time priority.
extern tick_counter g_devcontrol_exit_count;
extern pthread_mutex_t g_exit_count_mutex;

inline constexpr int k_counter_tick_ms = 5;
inline constexpr int k_delay_count_cap = 5000;     // 25 s of 5 ms ticks
inline constexpr int k_verify_count_cap = 20000;   // 100 s of 5 ms ticks
inline constexpr int k_verify_count_start = 12000;

// 5 ms ticks, held at 5000 (25 s); reset by a shot. They count from the start of
// the counter thread on.
extern tick_counter g_device_delay_count;

// 5 ms ticks since the last verification request, held at 20000 (100 s); starts at
// 12000 so that the first tokened command asks for verification at once. Writes
// under g_verify_mutex. They count from the start of the counter thread on.
extern tick_counter g_verify_count;
extern pthread_mutex_t g_verify_mutex;

extern std::atomic<int> g_heartbeat_count;  // heartbeat thread ticks since the last heartbeat
extern std::atomic<int> g_webrtc_index;     // 1 once the camera page may be opened
extern std::atomic<int> g_mqtt_grc;         // 0 while the last connect or network loop succeeded

// Set once a stop signal has arrived; drive commands are refused from then on.
extern std::atomic<bool> g_stop_requested;
