#include "core/shared_state.h"

std::atomic<int> g_devcontrol_exit_count{0};
pthread_mutex_t g_exit_count_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> g_device_delay_count{0};
std::atomic<int> g_verify_count{12000};
pthread_mutex_t g_verify_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> g_heartbeat_count{0};
std::atomic<int> g_webrtc_index{0};
std::atomic<int> g_mqtt_grc{0};

std::atomic<bool> g_stop_requested{false};
