#include "core/shared_state.h"

tick_counter g_devcontrol_exit_count{0, k_idle_stopped_count, k_idle_tick_ms};
pthread_mutex_t g_exit_count_mutex = PTHREAD_MUTEX_INITIALIZER;
tick_counter g_device_delay_count{0, k_delay_count_cap, k_counter_tick_ms};
tick_counter g_verify_count{k_verify_count_start, k_verify_count_cap, k_counter_tick_ms};
pthread_mutex_t g_verify_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// The idle-stop ticker takes g_exit_count_mutex at a real-time priority; the
// MQTT thread takes it at a normal one for every message. With priority
// inheritance a holder that the load keeps off the processor runs at the
// ticker's priority until it lets go, so the stop does not wait behind it. Set
// before main, while no thread exists; where the system has no such mutexes
// (an emulator without priority-inheriting futexes) the plain one stays.
struct exit_count_mutex_protocol {
    exit_count_mutex_protocol()
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        if (pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) != 0 ||
            pthread_mutex_init(&g_exit_count_mutex, &attr) != 0) {
            pthread_mutex_init(&g_exit_count_mutex, nullptr);
        }
        pthread_mutexattr_destroy(&attr);
    }
} s_exit_count_mutex_protocol;

}  // namespace
std::atomic<int> g_heartbeat_count{0};
std::atomic<int> g_webrtc_index{0};
std::atomic<int> g_mqtt_grc{0};

std::atomic<bool> g_stop_requested{false};
