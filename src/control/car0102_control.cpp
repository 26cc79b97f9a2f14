#include "control/car0102_control.h"

#include <wiringPi.h>

#include "control/car0101_control.h"
#include "control/device_init.h"
#include "control/gpio_init.h"
#include "control/speed_bands.h"

namespace {

constexpr int k_drive_pin = k_pwm_pin_a;
constexpr int k_direction_pin = 26;
constexpr int k_steer_centre_deg = 90;
constexpr int k_drive_off = 0;

// Duty for each speed band. The forward duty falls as the value rises: the first
// band gives full duty 1000 (val 0 switches off instead) and 191-200 gives 0.
constexpr speed_table_t k_forward_table = {
    1000, 450, 450, 400, 400, 350, 350, 300, 300, 250, 250, 200, 200, 150, 100, 50, 50, 0};
constexpr speed_table_t k_backward_table = {
    0, 300, 300, 300, 300, 300, 300, 300, 300, 325, 350, 375, 400, 400, 425, 450, 475, 600};

}  // namespace

void car0102_calculate_L_R(int angle)
{
    car_calculate_L_R(angle);
}

void car0102_speed_stop(void)
{
    pwmWrite(k_drive_pin, k_drive_off);
    car0102_calculate_L_R(k_steer_centre_deg);
}

void car0102_mode_1_flont(std::uint8_t val)
{
    pin_value(k_direction_pin, 1);
    if (val == 0) {
        pin_value(k_direction_pin, 0);
        pwmWrite(k_drive_pin, k_drive_off);
        return;
    }
    speed_table_write(k_drive_pin, k_forward_table, val);
}

void car0102_mode_2_back(std::uint8_t val)
{
    pin_value(k_direction_pin, 0);
    speed_table_write(k_drive_pin, k_backward_table, val);
}

void car0102_mode_3_left(std::uint8_t val)
{
    const int band = steer_band(val);
    if (band >= 0) {
        car0102_calculate_L_R(k_steer_left_angle[band]);
    }
}

void car0102_mode_4_right(std::uint8_t val)
{
    const int band = steer_band(val);
    if (band >= 0) {
        car0102_calculate_L_R(k_steer_right_angle[band]);
    }
}

void car0102_speed_change(device_valt_t *valt)
{
    switch (valt->mode) {
    case 1: car0102_mode_1_flont(valt->val); break;
    case 2: car0102_mode_2_back(valt->val); break;
    case 3: car0102_mode_3_left(valt->val); break;
    case 4: car0102_mode_4_right(valt->val); break;
    default: break;
    }
}
