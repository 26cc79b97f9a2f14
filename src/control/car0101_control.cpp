#include "control/car0101_control.h"

#include <wiringPi.h>

#include <algorithm>

#include "control/gpio_init.h"
#include "control/speed_bands.h"

namespace {

constexpr int k_drive_pin = k_pwm_pin_a;
constexpr int k_steer_pin = k_pwm_pin_b;
constexpr int k_steer_centre_deg = 90;
constexpr int k_steer_max_deg = 180;

// 0.5 ms at 0 degrees, 2.5 ms at 180; in a 20 ms frame of 1000 steps.
constexpr double k_steer_ms_per_deg = 1.0 / 90;
constexpr double k_steer_min_pulse_ms = 0.5;
constexpr float k_frame_ms = 20.0f;
constexpr float k_frame_steps = 1000.0f;

// Forward is the fast-down table. Backward band 101-110 writes 80, the same as
// band 91-100: the car reaches 81 only from 111 on.
constexpr const speed_table_t &k_forward_table = k_fast_down_table;
constexpr speed_table_t k_backward_table = {
    75, 76, 77, 77, 78, 78, 79, 80, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89};

int car_steer_duty(int angle)
{
    angle = std::clamp(angle, 0, k_steer_max_deg);
    // The pulse is narrowed to single precision before the duty step, and the duty
    // is worked out in single precision: angle 18 gives 35 and 36 gives 44 this way
    // (double arithmetic throughout would give 34 and 45).
    const float pulse_ms = static_cast<float>(angle * k_steer_ms_per_deg + k_steer_min_pulse_ms);
    const float duty = pulse_ms / k_frame_ms * k_frame_steps;
    return static_cast<int>(duty);
}

}  // namespace

void car_calculate_L_R(int angle)
{
    pwmWrite(k_steer_pin, car_steer_duty(angle));
}

void car0101_middle_pwm(void)
{
    pwmWrite(k_drive_pin, k_drive_neutral);
    car_calculate_L_R(k_steer_centre_deg);
}

void car0101_mode_1_flont(std::uint8_t val)
{
    speed_table_write(k_drive_pin, k_forward_table, val);
}

void car0101_mode_2_back(std::uint8_t val)
{
    speed_table_write(k_drive_pin, k_backward_table, val);
}

void car0101_mode_3_left(std::uint8_t val)
{
    const int band = steer_band(val);
    if (band >= 0) {
        car_calculate_L_R(k_steer_left_angle[band]);
    }
}

void car0101_mode_4_right(std::uint8_t val)
{
    const int band = steer_band(val);
    if (band >= 0) {
        car_calculate_L_R(k_steer_right_angle[band]);
    }
}

void car0101_control_change(device_valt_t *valt)
{
    switch (valt->mode) {
    case 1: car0101_mode_1_flont(valt->val); break;
    case 2: car0101_mode_2_back(valt->val); break;
    case 3: car0101_mode_3_left(valt->val); break;
    case 4: car0101_mode_4_right(valt->val); break;
    default: break;
    }
}
