#include "core/shared_state.h"

tick_counter g_devcontrol_exit_count{0, k_idle_stopped_count, k_idle_tick_ms};
pthread_mutex_t g_exit_count_mutex = PTHREAD_MUTEX_INITIALIZER;
tick_counter g_device_delay_count{0, k_delay_count_cap, k_counter_tick_ms};
tick_counter g_verify_count{k_verify_count_start, k_verify_count_cap, k_counter_tick_ms};
pthread_mutex_t g_verify_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> g_heartbeat_count{0};
std::atomic<int> g_webrtc_index{0};
std::atomic<int> g_mqtt_grc{0};

std::atomic<bool> g_stop_requested{false};
