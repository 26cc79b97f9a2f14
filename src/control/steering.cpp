#include "control/steering.h"

#include <wiringPi.h>

#include <algorithm>

#include "control/pin_map.h"

namespace {

constexpr int k_drive_pin = k_pwm_pin_a;
constexpr int k_steer_pin = k_pwm_pin_b;
constexpr int k_steer_max_deg = 180;

// 0.5 ms at 0 degrees, 2.5 ms at 180; in a 20 ms frame of 1000 steps.
constexpr double k_steer_ms_per_deg = 1.0 / 90;
constexpr double k_steer_min_pulse_ms = 0.5;
constexpr float k_frame_ms = 20.0f;
constexpr float k_frame_steps = 1000.0f;

// Steering angle for each steering band, left and right of straight ahead.
constexpr std::array<int, k_steer_band_count> k_steer_left_angle = {
    90, 110, 120, 130, 130, 140, 145, 150, 150, 160, 170, 180};
constexpr std::array<int, k_steer_band_count> k_steer_right_angle = {
    90, 70, 66, 62, 55, 45, 40, 30, 30, 20, 10, 0};

int steer_duty(int angle)
{
    angle = std::clamp(angle, 0, k_steer_max_deg);
    // The pulse is narrowed to single precision before the duty step, and the duty
    // is worked out in single precision: angle 18 gives 35 and 36 gives 44 this way
    // (double arithmetic throughout would give 34 and 45).
    const float pulse_ms = static_cast<float>(angle * k_steer_ms_per_deg + k_steer_min_pulse_ms);
    const float duty = pulse_ms / k_frame_ms * k_frame_steps;
    return static_cast<int>(duty);
}

void steer_by_band(const std::array<int, k_steer_band_count> &angles, std::uint8_t val)
{
    const int band = steer_band(val);
    if (band >= 0) {
        steering_write(angles[static_cast<std::size_t>(band)]);
    }
}

}  // namespace

void steering_write(int angle)
{
    pwmWrite(k_steer_pin, steer_duty(angle));
}

void steering_left(std::uint8_t val)
{
    steer_by_band(k_steer_left_angle, val);
}

void steering_right(std::uint8_t val)
{
    steer_by_band(k_steer_right_angle, val);
}

void steered_car_stop(const steered_car_config &car)
{
    pwmWrite(k_drive_pin, car.drive_stop);
    steering_write(k_steer_centre_deg);
}

void steered_car_change(const steered_car_config &car, const device_valt_t *valt)
{
    switch (valt->mode) {
    case 1: car.forward(valt->val); break;
    case 2: car.backward(valt->val); break;
    case 3: steering_left(valt->val); break;
    case 4: steering_right(valt->val); break;
    default: break;
    }
}
