/*
 * Drives one tank through a row for the shared two-channel code; the four direct writers skip that
 * row, its offset and its direction memory.
 */
#include "control/tank0202_control.h"

#include "control/two_channel.h"

// Static storage lets the constexpr row below hold this address.
int g_modecount_tank0202 = 0;

namespace {

// Modes 1 and 2 drive the pin-2 channel, the turns the pin-21 channel.
constexpr two_channel_config k_drive = {
    .mode_1 = k_right_up,
    .mode_2 = k_right_fast_down,
    .mode_3 = k_lift_down,
    .mode_4 = k_lift_up,
    .turn_offset = 20,
    .memory = &g_modecount_tank0202,
};

}  // namespace

void mode_lift_flont(std::uint8_t val) { drive_channel_write(k_lift_up, val); }
void mode_lift_back(std::uint8_t val) { drive_channel_write(k_lift_down, val); }
void mode_right_flont(std::uint8_t val) { drive_channel_write(k_right_up, val); }
void mode_right_back(std::uint8_t val) { drive_channel_write(k_right_fast_down, val); }

void tank0202_middle(void) { two_channel_middle(); }
// A turn with val 240 becomes 260 - 256 = 4 before the table lookup.
void tank0202_change(device_valt_t *valt) { two_channel_change(k_drive, valt); }
