// The drive of the two-channel models (cars 0103 and 0104, tanks 0202 and 0203):
// two servo-style speed controllers, one on each hardware PWM pin, 75 being stop.
// The models differ only in their row: which channel and table each mode drives,
// the offset added to modes 3 and 4, and whether a direction memory swaps the two
// turns.
#pragma once

#include <cstdint>

#include "control/devcontrol_common.h"
#include "control/gpio_init.h"
#include "control/speed_bands.h"

// One direction of one channel: the pin and the duty table it is written from.
struct drive_channel {
    int pin;
    const speed_table_t *table;
};

// The four channel directions every two-channel model is made of: pin 21 ("lift")
// on the up and down tables, pin 2 ("right") on the up and fast-down tables.
inline constexpr drive_channel k_lift_up = {k_pwm_pin_a, &k_up_table};
inline constexpr drive_channel k_lift_down = {k_pwm_pin_a, &k_down_table};
inline constexpr drive_channel k_right_up = {k_pwm_pin_b, &k_up_table};
inline constexpr drive_channel k_right_fast_down = {k_pwm_pin_b, &k_fast_down_table};

// pwmWrite(pin, table value of val's band); nothing when val is above 200.
void drive_channel_write(const drive_channel &channel, std::uint8_t val);

// One model's drive change.
struct two_channel_config {
    drive_channel mode_1;
    drive_channel mode_2;
    drive_channel mode_3;      // with the memory at 0, or always without a memory
    drive_channel mode_4;      // likewise; a memory of 1 swaps modes 3 and 4
    std::uint8_t turn_offset;  // added to val in modes 3 and 4, in 8 bits
    // Direction of the last mode-1 (0) or mode-2 (1) command, 0 after a zero speed;
    // null for a model without one. Only the drive change writes it, the idle stop
    // keeps it.
    int *memory;
};

// The tanks' row: modes 1 and 2 on the pin-2 channel (up, fast-down), the turns on
// the pin-21 channel, with a direction memory. The tanks differ in their offset.
constexpr two_channel_config tank_two_channel(std::uint8_t turn_offset, int *memory)
{
    return {k_right_up, k_right_fast_down, k_lift_down, k_lift_up, turn_offset, memory};
}

// Drive change by the model's row: mode 1 to 4 as above, any other mode nothing
// (the memory included). A value above 200 writes nothing, the memory is still set.
void two_channel_change(const two_channel_config &model, const device_valt_t *valt);

// Both channels to stop: pin 21 at 75, then pin 2 at 75.
void two_channel_middle(void);
