#include "core/pthread_open.h"

#include "control/devcontrol_common.h"
#include "control/device_init.h"
#include "control/model_traits.h"
#include "core/delay.h"
#include "core/service_notify.h"
#include "media/audioplay.h"
#include "media/browser_open.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_beat.h"
#include "mqtt/mqtt_infor_handle.h"
#include "mqtt/mqtt_init.h"
#include "network/device_wifi_change.h"

pthread_t g_thread[k_thread_count];
void *g_args[k_thread_count];
thread_create_fn_t g_thread_create = pthread_create;

namespace {

constexpr int k_idle_tick_ms = 100;
// The fifth tick after the last message stops the vehicle: 400 to 500 ms later.
constexpr int k_idle_stop_after_ticks = 4;
constexpr int k_idle_stopped_count = 6;

constexpr int k_counter_tick_ms = 5;
constexpr int k_delay_count_cap = 5000;    // 25 s of 5 ms ticks
constexpr int k_verify_count_cap = 20000;  // 100 s of 5 ms ticks

constexpr int k_heartbeat_start_wait_s = 5;
constexpr int k_camera_check_ms = 200;

}  // namespace

int thread_start_init(thread_entry_t t0, thread_entry_t t1, thread_entry_t t2, thread_entry_t t3,
                      thread_entry_t t4, thread_entry_t t5)
{
    const thread_entry_t entries[k_thread_count] = {t0, t1, t2, t3, t4, t5};
    for (int i = 0; i < k_thread_count; ++i) {
        if (g_thread_create(&g_thread[i], nullptr, entries[i], g_args[i]) != 0) {
            g_thread[i] = 0;
            my_zlog_error("创建线程 %d 失败", i);
            return i + 1;
        }
    }
    return 0;
}

void thread_end_close(void)
{
    for (int i = 0; i < k_thread_count; ++i) {
        if (g_thread[i] != 0) {
            pthread_join(g_thread[i], nullptr);
        }
    }
}

void thread_exit_time_tick(void)
{
    pthread_mutex_lock(&g_exit_count_mutex);
    int count = ++g_devcontrol_exit_count;
    if (count > k_idle_stop_after_ticks) {
        device_stop(g_device_type);
        g_devcontrol_exit_count = k_idle_stopped_count;
    }
    pthread_mutex_unlock(&g_exit_count_mutex);
}

void *thread_exit_time(void *)
{
    for (;;) {
        delay_ms(k_idle_tick_ms);
        thread_exit_time_tick();
        service_watchdog_tick();
    }
    return nullptr;
}

void thread_time_calculation_tick(void)
{
    // +1, held at the cap, in one step: a shot that resets the count between a
    // plain increment and its clamp would otherwise be lost.
    int ticks = g_device_delay_count.load();
    while (ticks < k_delay_count_cap && !g_device_delay_count.compare_exchange_weak(ticks, ticks + 1)) {
    }

    // the clamp under the same lock as the increment, so a reset by a
    // verification request is never overwritten
    pthread_mutex_lock(&g_verify_mutex);
    if (++g_verify_count > k_verify_count_cap - 1) {
        g_verify_count = k_verify_count_cap;
    }
    pthread_mutex_unlock(&g_verify_mutex);
}

void *thread_time_calculation(void *)
{
    for (;;) {
        delay_ms(k_counter_tick_ms);
        thread_time_calculation_tick();
    }
    return nullptr;
}

void *thread_mqtt_beat(void *)
{
    my_zlog_info("thread_mqtt_beat start");
    delay_s(k_heartbeat_start_wait_s);
    g_webrtc_index = 1;
    if (int rc = wifi_change_sendmqtt_init(); rc != 0) {
        my_zlog_error("WiFi开机检测失败：%d", rc);
    }
    for (;;) {
        delay_ms(model_traits_of(g_device_type).beat_tick_ms);
        ++g_heartbeat_count;
        if (g_mqtt_grc == 0) {
            mqtt_beat_wirte();
        }
    }
    return nullptr;
}

void *thread_open_browser(void *)
{
    for (;;) {
        refresh_cam_reap();
        if (g_webrtc_index == 1) {
            my_zlog_info("open cam");
            opencamsh();  // returns when the browser ends: it is started again
        }
        delay_ms(k_camera_check_ms);
    }
    return nullptr;
}

void *thread_mqtt_reconnect(void *)
{
    mqtt_set_message_handler(device_message_receive);
    if (mqtt_init() != 0) {
        my_zlog_fatal("mqtt_init failed");
        return nullptr;  // the process runs on without MQTT
    }
    for (;;) {
        mqtt_reconnect_cycle();
    }
    return nullptr;
}

void *thread_play_mp3(void *)
{
    audio_init();
    audioplay_cycle();
    return nullptr;
}
