#include "control/car0104_control.h"

#include "control/two_channel.h"

namespace {

// Modes 1 and 2 drive the pin-21 channel, the turns the pin-2 channel, each mode
// in a fixed direction: no memory.
constexpr two_channel_config k_drive = {.mode_1 = k_lift_down, .mode_2 = k_lift_up,
    .mode_3 = k_right_fast_down, .mode_4 = k_right_up, .turn_offset = 20, .memory = nullptr};

}  // namespace

void car0104_flont(std::uint8_t val) { drive_channel_write(k_lift_down, val); }
void car0104_back(std::uint8_t val) { drive_channel_write(k_lift_up, val); }
void car0104_lift(std::uint8_t val) { drive_channel_write(k_right_fast_down, val); }
void car0104_right(std::uint8_t val) { drive_channel_write(k_right_up, val); }

void car0104_stop(void) { two_channel_middle(); }
void car0104_change(device_valt_t *valt) { two_channel_change(k_drive, valt); }
