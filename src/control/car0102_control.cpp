/*
 * Drives a car whose travel direction is a digital level and whose speed is a PWM duty. The two
 * drive functions set the level first and then look up the duty for val, while steering and
 * neutral go to shared helpers. Direction writes pass through pin_value, which ignores a pin that
 * device_init has not listed, so the model must be initialised first.
 */
#include "control/car0102_control.h"

#include <wiringPi.h>

#include "control/device_init.h"
#include "control/gpio_init.h"
#include "control/speed_bands.h"
#include "control/steering.h"

namespace {

constexpr int k_drive_pin = k_pwm_pin_a;
constexpr int k_direction_pin = k_car0102_direction_pin;
constexpr int k_drive_off = 0;

// Duty for each speed band. The forward duty falls as the value rises: the first
// band gives full duty 1000 (val 0 switches off instead) and 191-200 gives 0.
constexpr speed_table_t k_forward_table = {
    1000, 450, 450, 400, 400, 350, 350, 300, 300, 250, 250, 200, 200, 150, 100, 50, 50, 0};
constexpr speed_table_t k_backward_table = {
    0, 300, 300, 300, 300, 300, 300, 300, 300, 325, 350, 375, 400, 400, 425, 450, 475, 600};

constexpr steered_car_config k_drive = {car0102_mode_1_flont, car0102_mode_2_back, k_drive_off};

}  // namespace

void car0102_calculate_L_R(int angle) { steering_write(angle); }

void car0102_speed_stop(void) { steered_car_stop(k_drive); }

void car0102_mode_1_flont(std::uint8_t val)
{
    pin_value(k_direction_pin, 1);
    // Without this exit, zero would fall in the first band and write 1000.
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
    // Zero needs no case of its own here, because the first band already writes 0.
    speed_table_write(k_drive_pin, k_backward_table, val);
}

void car0102_mode_3_left(std::uint8_t val) { steering_left(val); }
void car0102_mode_4_right(std::uint8_t val) { steering_right(val); }

void car0102_speed_change(device_valt_t *valt) { steered_car_change(k_drive, valt); }
