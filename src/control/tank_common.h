// Tank firing (models 0202 and 0203): soft-PWM pin 27 is the firing output, and a
// fire command sets off a recoil task on the pin-2 drive channel.
//
// Every pin command of every model comes through tank_shot_stop_control, right after
// the pin writers. A fire command (pin 27, value 1) restarts the 5 ms tick counter
// g_device_delay_count and hands its interval to the stop task: the time from the end
// of the previous pin-27 command to the start of this one. The task then
//   - during ticks 0 to back_ticks (about the first 75 ms) writes the recoil value to
//     pin 2, but only when that interval exceeds min_interval_ms;
//   - during the next 29 ticks (about 80 to 220 ms after the shot) holds pin 2 at
//     neutral, overriding drive commands on that channel;
//   - from then on writes nothing and sleeps until the next fire command.
// The task lives on a one-worker pool made by the first fire command (or by any fire
// command that finds the pool or the task missing).
#pragma once

#include <atomic>
#include <cstdint>

#include "control/pin_map.h"
#include "control/pthrpoll.h"

using tank_shot_stop_t = int (*)(std::uint8_t pin, std::uint8_t val);

// One tank model's firing settings.
struct tank_common_config {
    int id;               // model number; -1 ends the table
    int back_ticks;       // length of the recoil phase, in 5 ms ticks
    int min_interval_ms;  // a recoil needs more than this since the last pin-27 command
    int back_speed;       // value given to tank_shot_back for the recoil
    tank_shot_stop_t shot_stop;
};

inline constexpr int k_tank_hold_ticks = 29;  // neutral hold after the recoil phase

inline constexpr int k_tank_common_rows = 3;
extern const tank_common_config tank_common_config_t[k_tank_common_rows];

// Row of the current model, looked up by the first pin command and then kept. The
// stop task reads it on every pass.
extern std::atomic<const tank_common_config *> g_tank_common_config_t;

// Wall-clock ms: the start of every command handled by tank_shot_back_stop, and the
// end of every pin-27 command.
extern std::atomic<std::int64_t> shot_device_time_start;
extern std::atomic<std::int64_t> shot_device_time_end;

// 0 before any pin-27 command, 1 after a fire command, 2 after a stop command.
// Pin commands only (the MQTT thread).
extern int shot_count;

// The firing pool; none until a fire command creates it, none again after
// tank_thread_close. Pin commands and the shutdown hook only.
extern thread_pool *pool_tank_t;

// Routes a pin command to the model's firing operation; a model without a row logs
// "Error: Device stop ID %d not found!\n" at error level.
void tank_shot_stop_control(int id, std::uint8_t pin, std::uint8_t val);

// The firing operation of both tank rows: 1 for a pin other than 27 (only the start
// stamp changes), else 0.
int tank_shot_back_stop(std::uint8_t pin, std::uint8_t val);

// pwmWrite(2, fast-down table value of speed): 0 gives 75, 80 gives 68; nothing above 200.
void tank_shot_back(std::uint8_t speed);

// Creates whichever of the firing pool and its stop task is missing, then logs
// "线程池打开". Failures are not reported: the next fire command tries again.
void tank_shot_pthrpoll_task_init(void);

// The stop task; arg is not read. Runs until tank_thread_close tells it to end.
void tank_shot_back_stop_task_function(void *arg);

// After a stop signal: returns once a pass of the stop task that read the signal's
// flag before it was set has made its writes, so a neutral written next is the last
// write to pin 2. Holds the task's lock for a moment; nothing else.
void tank_recoil_settle(void);

// Shutdown hook of the tank rows: ends the stop task, then destroys the pool. Nothing
// when no pool exists.
void tank_thread_close(void);
