#include "control/tank_common.h"

#include <pthread.h>

#include "control/gpio_init.h"
#include "control/speed_bands.h"
#include "core/delay.h"
#include "core/device_time.h"
#include "core/shared_state.h"
#include "modules/logger/mylog.h"

const tank_common_config tank_common_config_t[k_tank_common_rows] = {
    {202, 15, 200, 80, tank_shot_back_stop},
    {203, 15, 200, 80, tank_shot_back_stop},
    {-1, 0, 0, 0, nullptr},
};

std::atomic<const tank_common_config *> g_tank_common_config_t{nullptr};
std::atomic<std::int64_t> shot_device_time_start{0};
std::atomic<std::int64_t> shot_device_time_end{0};
int shot_count = 0;
thread_pool *pool_tank_t = nullptr;

namespace {

constexpr int k_task_pass_ms = 1;  // rest between passes while a recoil or hold runs

// Between the fire commands and the stop task. A pass decides and writes with
// s_task_lock held, and a fire command hands over its interval and restarts the
// counter in one step under the same lock, so no pass pairs a new count with an old
// interval or writes a recoil that a later command has already cancelled.
// Plain pthread objects: nothing to destroy at exit, even with the task still waiting.
pthread_mutex_t s_task_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t s_task_wake = PTHREAD_COND_INITIALIZER;  // a fire command, or the end
std::int64_t s_recoil_interval_ms = 0;  // of the last fire command; 0 once a stop cancelled it
bool s_recoil_logged = false;           // this recoil's interval is in the log
unsigned s_fire_seq = 0;                // fire commands so far; the idle task waits for a change
bool s_task_end = false;                // tank_thread_close asks the task to return

// The stop task is in the pool's queue or running. Pin commands and the shutdown
// hook only, which never run at the same time.
bool s_task_queued = false;

const tank_common_config *tank_common_find(int id)
{
    for (const tank_common_config *row = tank_common_config_t; row->id != -1; ++row) {
        if (row->id == id) {
            return row;
        }
    }
    return nullptr;
}

}  // namespace

void tank_shot_stop_control(int id, std::uint8_t pin, std::uint8_t val)
{
    const tank_common_config *row = g_tank_common_config_t.load();
    if (row == nullptr || row->id != id) {
        row = tank_common_find(id);
        if (row != nullptr) {
            g_tank_common_config_t = row;
        }
    }
    if (row == nullptr) {
        my_zlog_error("Error: Device stop ID %d not found!\n", id);
        return;
    }
    row->shot_stop(pin, val);
}

void tank_shot_back(std::uint8_t speed)
{
    speed_table_write(k_pwm_pin_b, k_fast_down_table, speed);
}

int tank_shot_back_stop(std::uint8_t pin, std::uint8_t val)
{
    const std::int64_t start_ms = get_current_time_millis();
    shot_device_time_start = start_ms;
    if (pin != k_tank_fire_pin) {
        my_zlog_debug("非27引脚");
        return 1;
    }

    if (val == 0) {
        // A stop ends a recoil still running, so its neutral write stands.
        pthread_mutex_lock(&s_task_lock);
        s_recoil_interval_ms = 0;
        pthread_mutex_unlock(&s_task_lock);
        tank_shot_back(0);
        shot_count = 2;
    } else {
        // The end stamp is still the previous pin-27 command's (0 before any).
        const std::int64_t interval_ms = start_ms - shot_device_time_end.load();
        pthread_mutex_lock(&s_task_lock);
        s_recoil_interval_ms = interval_ms;
        s_recoil_logged = false;
        g_device_delay_count = 0;
        ++s_fire_seq;
        pthread_cond_signal(&s_task_wake);
        pthread_mutex_unlock(&s_task_lock);
        // Also after a stop that came first, or a creation that failed earlier.
        if (pool_tank_t == nullptr || !s_task_queued) {
            tank_shot_pthrpoll_task_init();
        }
        shot_count = 1;
    }
    shot_device_time_end = get_current_time_millis();
    return 0;
}

void tank_shot_pthrpoll_task_init(void)
{
    if (pool_tank_t == nullptr) {
        pool_tank_t = thread_pool_init(1, 1);
    }
    if (pool_tank_t != nullptr && !s_task_queued) {
        int unused = 0;
        s_task_queued =
            thread_pool_add_task(pool_tank_t, tank_shot_back_stop_task_function, &unused) == 0;
    }
    my_zlog_debug("线程池打开");
}

// Each pass: ticks 16 to 44 after the last fire command hold pin 2 at neutral; ticks
// 0 to 15 write the recoil when that command's interval was long enough. While either
// phase can still come, a pass follows every 1 ms; after tick 44 the task sleeps until
// the next fire command.
void tank_shot_back_stop_task_function(void *)
{
    pthread_mutex_lock(&s_task_lock);
    while (!s_task_end) {
        const unsigned seq = s_fire_seq;
        const tank_common_config *row = g_tank_common_config_t.load();
        const int ticks = g_device_delay_count.load();
        bool pending = false;
        if (row != nullptr) {
            if (ticks > row->back_ticks && ticks <= row->back_ticks + k_tank_hold_ticks) {
                tank_shot_back(0);
            }
            // After a stop signal the outputs stay at neutral: the process is about to
            // exit and the hardware output would keep a recoil value.
            if (!g_stop_requested && s_recoil_interval_ms > row->min_interval_ms &&
                ticks <= row->back_ticks) {
                tank_shot_back(static_cast<std::uint8_t>(row->back_speed));
                if (!s_recoil_logged) {
                    my_zlog_debug("操作耗时: %lld 毫秒", static_cast<long long>(s_recoil_interval_ms));
                    s_recoil_logged = true;
                }
            }
            pending = ticks <= row->back_ticks + k_tank_hold_ticks;
        }
        if (pending) {
            pthread_mutex_unlock(&s_task_lock);
            delay_ms(k_task_pass_ms);
            pthread_mutex_lock(&s_task_lock);
        } else {
            while (!s_task_end && s_fire_seq == seq) {
                pthread_cond_wait(&s_task_wake, &s_task_lock);
            }
        }
    }
    pthread_mutex_unlock(&s_task_lock);
}

void tank_recoil_settle(void)
{
    // A pass checks the flag and writes with the lock held.
    pthread_mutex_lock(&s_task_lock);
    pthread_mutex_unlock(&s_task_lock);
}

void tank_thread_close(void)
{
    if (pool_tank_t == nullptr) {
        return;
    }
    // The task first, so that the pool's destruction finds it ended.
    pthread_mutex_lock(&s_task_lock);
    s_task_end = true;
    pthread_cond_broadcast(&s_task_wake);
    pthread_mutex_unlock(&s_task_lock);

    thread_pool_destroy(pool_tank_t);
    pool_tank_t = nullptr;
    s_task_queued = false;

    pthread_mutex_lock(&s_task_lock);
    s_task_end = false;  // a later fire command may start firing again
    pthread_mutex_unlock(&s_task_lock);
}
