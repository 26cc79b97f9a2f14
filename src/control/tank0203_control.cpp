/*
 * Runs mode changes through the common tank row with offset 15 and its own direction memory, which
 * the direct writers leave untouched.
 */
#include "control/tank0203_control.h"

#include "control/two_channel.h"

int g_modecount_tank0203 = 0;

namespace {

constexpr two_channel_config k_drive = tank_two_channel(15, &g_modecount_tank0203);

}  // namespace

void tank0203_mode_lift_flont(std::uint8_t val) { drive_channel_write(k_lift_up, val); }
void tank0203_mode_lift_back(std::uint8_t val) { drive_channel_write(k_lift_down, val); }
void tank0203_mode_right_flont(std::uint8_t val) { drive_channel_write(k_right_up, val); }
void tank0203_mode_right_back(std::uint8_t val) { drive_channel_write(k_right_fast_down, val); }

void tank0203_middle(void) { two_channel_middle(); }
// After mode 2 at 50, mode 3 at 100 writes 115 through k_lift_up.
void tank0203_change(device_valt_t *valt) { two_channel_change(k_drive, valt); }
