// Hardware PWM set-up of the car and tank models.
#pragma once

#include "control/pin_map.h"

// Clock divisor of both hardware PWM outputs on every model. With the drive range
// of 1000 the drive code takes one period as 20 ms, one step as 20 us, so 75 is
// the 1.5 ms neutral pulse.
inline constexpr int k_pwm_clock = 480;
inline constexpr unsigned k_drive_pwm_range = 1000;
inline constexpr int k_drive_neutral = 75;

// Pins 21 and 2 into hardware PWM mode with the clock and range counts per period,
// pin 21 first; writes no duty.
void hardware_pwm_setup(unsigned range);

// The set-up of the car and tank models: hardware_pwm_setup with the drive range.
void physics_pwm_init(void);
