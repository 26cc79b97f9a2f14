// Car 0101: a servo-style speed controller on pin 21 (75 stop, below forward,
// above backward) and a steering servo on pin 2.
#pragma once

#include <cstdint>

#include "control/devcontrol_common.h"

// Drive change: mode 1 forward, 2 backward, 3 left, 4 right, by val; others nothing.
void car0101_control_change(device_valt_t *valt);

// Neutral: pin 21 at 75, steering at 90 degrees.
void car0101_middle_pwm(void);

void car0101_mode_1_flont(std::uint8_t val);
void car0101_mode_2_back(std::uint8_t val);
void car0101_mode_3_left(std::uint8_t val);
void car0101_mode_4_right(std::uint8_t val);

// Steering servo at angle degrees (clamped to 0..180): 0 -> 25, 90 -> 75, 180 -> 125.
void car_calculate_L_R(int angle);
