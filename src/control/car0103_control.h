// Car 0103: two servo-style drive channels, pin 21 and pin 2 (75 stop). Modes 1
// and 2 drive the pin-2 channel and remember the direction; modes 3 and 4 drive
// the pin-21 channel, raised by 25, in a direction chosen by that memory.
#pragma once

#include <cstdint>

#include "control/devcontrol_common.h"

// Direction of the last mode-1 (0) or mode-2 (1) command; 0 after a zero speed.
// Only the drive change writes it; the idle stop keeps it.
extern int modecount_car0103;

void car0103_change(device_valt_t *valt);
void car0103_middle(void);  // both channels at 75

void mode_car0103_lift_flont(std::uint8_t val);   // pin 21, up table
void mode_car0103_lift_back(std::uint8_t val);    // pin 21, down table
void mode_car0103_right_flont(std::uint8_t val);  // pin 2, up table
void mode_car0103_right_back(std::uint8_t val);   // pin 2, fast-down table
