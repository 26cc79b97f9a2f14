#include "control/car0103_control.h"

#include "control/two_channel.h"

int modecount_car0103 = 0;

namespace {

// Unlike the tanks, mode 1 drives the pin-2 channel from the fast-down table and
// mode 2 from the up table; the memory is set as on the tanks.
constexpr two_channel_config k_drive = {.mode_1 = k_right_fast_down, .mode_2 = k_right_up,
    .mode_3 = k_lift_down, .mode_4 = k_lift_up, .turn_offset = 25, .memory = &modecount_car0103};

}  // namespace

void mode_car0103_lift_flont(std::uint8_t val) { drive_channel_write(k_lift_up, val); }
void mode_car0103_lift_back(std::uint8_t val) { drive_channel_write(k_lift_down, val); }
void mode_car0103_right_flont(std::uint8_t val) { drive_channel_write(k_right_up, val); }
void mode_car0103_right_back(std::uint8_t val) { drive_channel_write(k_right_fast_down, val); }

void car0103_middle(void) { two_channel_middle(); }
void car0103_change(device_valt_t *valt) { two_channel_change(k_drive, valt); }
