#include "core/pthread_open.h"

#include <sched.h>

#include <cstring>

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
#include "mqtt/mqtt_session_options.h"
#include "network/device_wifi_change.h"
#include "update/update_vehicle.h"

pthread_t g_thread[k_thread_count];
void *g_args[k_thread_count];
thread_create_fn_t g_thread_create = pthread_create;

namespace {

// The fifth tick after the last message stops the vehicle: 400 to 500 ms later.
constexpr int k_idle_stop_after_ticks = 4;

// The counter thread starts the tick counters and then has nothing to do on
// its own: it wakes once an hour.
constexpr int k_counter_idle_s = 3600;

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

namespace {

// With g_exit_count_mutex held: the stop once the count is past the fourth tick.
// A message that came first has reset the count, and nothing is stopped.
void stop_when_idle(void)
{
    if (g_devcontrol_exit_count > k_idle_stop_after_ticks) {
        device_stop(g_device_type);
        g_devcontrol_exit_count = k_idle_stopped_count;
    }
}

}  // namespace

void thread_exit_time_tick(void)
{
    pthread_mutex_lock(&g_exit_count_mutex);
    g_devcontrol_exit_count.tick();
    stop_when_idle();
    pthread_mutex_unlock(&g_exit_count_mutex);
}

int thread_exit_time_priority(void)
{
    // Modest: above every normal thread, below the kernel's own real-time
    // threads and what a board library runs at a high one (soft PWM).
    sched_param param{};
    param.sched_priority = k_idle_stop_rt_priority;
    const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (rc != 0) {
        my_zlog_notice("空闲停车线程以普通优先级运行：实时优先级 SCHED_FIFO %d 不可用（%s）", k_idle_stop_rt_priority,
                       std::strerror(rc));
    }
    return rc;
}

void *thread_exit_time(void *)
{
    thread_exit_time_priority();
    // The count follows the clock from here on. The ticker sleeps until the
    // fifth tick after the last message is due, 450 ms after it, in the middle
    // of the 400 to 500 ms a stop may come: a late wake-up under load still
    // falls inside. Standing stopped, it stops again every 100 ms on a fixed
    // grid; a message in between moves the next stop out again.
    g_devcontrol_exit_count.start();
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        const std::int64_t wait_us = g_devcontrol_exit_count.us_until(k_idle_stop_after_ticks + 1);
        if (wait_us <= 0) {
            pthread_mutex_lock(&g_exit_count_mutex);
            stop_when_idle();
            pthread_mutex_unlock(&g_exit_count_mutex);
        }
        service_watchdog_tick();
        if (wait_us > 0) {
            // a message may come meanwhile: the count is looked at again on waking
            clock_gettime(CLOCK_MONOTONIC, &next);
            delay_until_us(next, wait_us);
        } else {
            delay_until_ms(next, k_idle_tick_ms);
        }
    }
    return nullptr;
}

void thread_time_calculation_tick(void)
{
    g_device_delay_count.tick();
    pthread_mutex_lock(&g_verify_mutex);
    g_verify_count.tick();
    pthread_mutex_unlock(&g_verify_mutex);
}

void *thread_time_calculation(void *)
{
    // From here on both counts follow the clock: a read works out the 5 ms ticks
    // since the last reset, so nothing has to wake every 5 ms to count them.
    g_device_delay_count.start();
    pthread_mutex_lock(&g_verify_mutex);
    g_verify_count.start();
    pthread_mutex_unlock(&g_verify_mutex);
    for (;;) {
        delay_s(k_counter_idle_s);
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
        update_tick();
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
    mqtt_session_warn_plain_transport();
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
