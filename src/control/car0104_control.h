// Car 0104: two servo-style drive channels, pin 21 and pin 2 (75 stop), each
// direction with a fixed operation; no direction memory.
#pragma once

#include <cstdint>

#include "control/devcontrol_common.h"

// Mode 1 and 2 drive pin 21 (down, up); modes 3 and 4 drive pin 2 (fast-down, up)
// with val raised by 20.
void car0104_change(device_valt_t *valt);
void car0104_stop(void);  // both channels at 75

void car0104_flont(std::uint8_t val);  // pin 21, down table
void car0104_back(std::uint8_t val);   // pin 21, up table
void car0104_lift(std::uint8_t val);   // pin 2, fast-down table
void car0104_right(std::uint8_t val);  // pin 2, up table
