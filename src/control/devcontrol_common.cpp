/*
 * Routes drive, stop and shutdown requests to the operations of one vehicle model, chosen by its
 * number. Two constant tables hold the function pointers, and find_row serves both. A drive
 * command goes straight to the model's change function, while a stop runs three operations in
 * turn. The shared g_stop_requested flag shuts out new drive commands and makes a stop settle the
 * firing task first.
 */
#include "control/devcontrol_common.h"

#include "control/car0101_control.h"
#include "control/car0102_control.h"
#include "control/car0103_control.h"
#include "control/car0104_control.h"
#include "control/device_init.h"
#include "control/ptz0401_control.h"
#include "control/tank0202_control.h"
#include "control/tank0203_control.h"
#include "control/tank_common.h"
#include "core/shared_state.h"
#include "modules/logger/mylog.h"

device_valt_t g_valt = {0, 0, 0, 0};

// Each stop is the same operation as the model's neutral at start-up; every one of
// them may run every 100 ms while the vehicle is idle.
const devcontrol_config devcontrol_config_t[k_devcontrol_rows] = {
    {101, car0101_middle_pwm, pin_all_default, pwm_all_default, nullptr},
    {102, car0102_speed_stop, pin_all_default, pwm_all_default, nullptr},
    {103, car0103_middle, pin_all_default, pwm_all_default, nullptr},
    {104, car0104_stop, pin_all_default, pwm_all_default, nullptr},
    {202, tank0202_middle, pin_all_default, pwm_all_default, tank_thread_close},
    {203, tank0203_middle, pin_all_default, pwm_all_default, tank_thread_close},
    {401, PTZ_pwm_init, pin_all_default, pwm_all_default, nullptr},
    {-1, nullptr, nullptr, nullptr, nullptr},
};

// Kept apart from the stop table, so a new model needs a row in both, ahead of the -1 row. With no
// row here it could still be stopped, but its drive commands would only be logged.
const device_didrive_control_config device_didrive_control_config_t[k_devcontrol_rows] = {
    {101, car0101_control_change},
    {102, car0102_speed_change},
    {103, car0103_change},
    {104, car0104_change},
    {202, tank0202_change},
    {203, tank0203_change},
    {401, PTZ_pwm_change},
    {-1, nullptr},
};

namespace {

// The row of model id, or null when the table ends first.
template <typename Row, int N>
const Row *find_row(const Row (&table)[N], int id)
{
    for (const Row &row : table) {
        // Testing for the end before the match means that even id -1 finds nothing, so the null
        // pointers in the last row are never called.
        if (row.id == -1) {
            return nullptr;
        }
        if (row.id == id) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

void device_walk_control(int id, device_valt_t *valt)
{
    if (g_stop_requested) {
        return;  // the service is stopping: the outputs stay at neutral
    }
    const device_didrive_control_config *row = find_row(device_didrive_control_config_t, id);
    if (row == nullptr) {
        my_zlog_error("Error: Device control ID %d not found!\n", id);
        return;
    }
    row->change(valt);
}

void device_stop(int id)
{
    const devcontrol_config *row = find_row(devcontrol_config_t, id);
    if (row == nullptr) {
        my_zlog_error("Error: Device stop ID %d not found!\n", id);
        return;
    }
    // This has to come before the neutral below; settling afterwards would let a firing pass write
    // over it.
    if (g_stop_requested) {
        tank_recoil_settle();
    }
    // The neutral comes first, then listed digital pins go low except the alarm outputs, then soft
    // PWM goes to 0. For model 102 the second step also lowers direction pin 26, which its neutral
    // leaves alone.
    row->stop();
    row->pin_default();
    row->pwm_default();
}

void device_end_close(int id)
{
    const devcontrol_config *row = find_row(devcontrol_config_t, id);
    if (row == nullptr) {
        my_zlog_error("Error: Device close  ID %d not found!\n", id);
        return;
    }
    // Only the two tank rows, 202 and 203, have a close operation; for the others this does
    // nothing.
    if (row->close != nullptr) {
        row->close();
    }
}
