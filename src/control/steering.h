// The steering of the steered cars (0101 and 0102): a servo on hardware PWM pin 2,
// and the drive change both cars share around it.
#pragma once

#include <array>
#include <cstdint>

#include "control/devcontrol_common.h"
#include "control/speed_bands.h"

// A steering value falls into one of 12 bands; above 120 steering writes nothing.
inline constexpr int k_steer_band_count = 12;
inline constexpr std::array<int, k_steer_band_count> k_steer_band_top = {
    44, 51, 57, 63, 69, 75, 81, 87, 93, 100, 107, 120};

constexpr int steer_band(std::uint8_t val) { return value_band(k_steer_band_top, val); }

inline constexpr int k_steer_centre_deg = 90;

// Steering servo at angle degrees (clamped to 0..180): 0 -> 25, 90 -> 75, 180 -> 125.
void steering_write(int angle);

// The servo at the angle of val's steering band, left or right of straight ahead;
// nothing above 120.
void steering_left(std::uint8_t val);
void steering_right(std::uint8_t val);

using drive_op_t = void (*)(std::uint8_t val);

// One steered car's drive: its forward and backward operations on pin 21, and the
// value that stops its motor there.
struct steered_car_config {
    drive_op_t forward;
    drive_op_t backward;
    int drive_stop;
};

// Drive change: mode 1 forward, 2 backward, 3 left, 4 right, by val; others nothing.
void steered_car_change(const steered_car_config &car, const device_valt_t *valt);

// Neutral: the motor stopped on pin 21, then the steering at 90 degrees.
void steered_car_stop(const steered_car_config &car);
