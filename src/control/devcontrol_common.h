// Routing of drive commands, the idle stop and the shutdown hook to the current
// model's operations.
#pragma once

#include <cstdint>

// The command record handed to the drive operations. For a drive command the
// dispatcher puts the low 8 bits of the command's "type", "mode" and "val" here;
// for a pin command type 0, the pin in mode and 0 or 1 in val.
struct device_valt_t {
    std::uint8_t type;
    std::uint8_t mode;
    std::uint8_t val;
    std::uint8_t spare;  // unused fourth byte
};
static_assert(sizeof(device_valt_t) == 4);

// Filled by the message dispatcher before each call; read on the same thread.
extern device_valt_t g_valt;

using devcontrol_op_t = void (*)(void);
using devcontrol_change_t = void (*)(device_valt_t *);

// One model's idle-stop and shutdown operations; close may be null.
struct devcontrol_config {
    int id;  // model number; -1 ends the table
    devcontrol_op_t stop;
    devcontrol_op_t pin_default;
    devcontrol_op_t pwm_default;
    devcontrol_op_t close;
};

// One model's drive-change operation.
struct device_didrive_control_config {
    int id;  // model number; -1 ends the table
    devcontrol_change_t change;
};

inline constexpr int k_devcontrol_rows = 8;
extern const devcontrol_config devcontrol_config_t[k_devcontrol_rows];
extern const device_didrive_control_config device_didrive_control_config_t[k_devcontrol_rows];

// Hands a drive command to the model's drive change; an unknown model is logged.
void device_walk_control(int id, device_valt_t *valt);

// Idle stop: the model's neutral, then its digital and soft-PWM resets. Runs on the
// idle-stop ticker with g_exit_count_mutex held, so it takes no lock of its own and
// never waits for another thread; only after a stop signal does it first wait out a
// firing-task pass in progress (tank_recoil_settle), so its neutral is the last write.
void device_stop(int id);

// Shutdown hook of the model, if it has one.
void device_end_close(int id);
