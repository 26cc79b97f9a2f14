// Car 0102: a motor driver taking a duty (0..1000) on pin 21 and a direction level
// on digital pin 26 (high forward), and a steering servo on pin 2.
#pragma once

#include <cstdint>

#include "control/devcontrol_common.h"

// Drive change: mode 1 forward, 2 backward, 3 left, 4 right, by val; others nothing.
void car0102_speed_change(device_valt_t *valt);

// Neutral: pin 21 at 0, steering at 90 degrees; the direction pin is left alone.
void car0102_speed_stop(void);

void car0102_mode_1_flont(std::uint8_t val);
void car0102_mode_2_back(std::uint8_t val);
void car0102_mode_3_left(std::uint8_t val);
void car0102_mode_4_right(std::uint8_t val);

// Steering servo at angle degrees; the same operation as car 0101's car_calculate_L_R.
void car0102_calculate_L_R(int angle);
