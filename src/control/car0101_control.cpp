/*
 * Drives a car with one drive output and a steering servo by handing its two drive functions and
 * neutral value to the shared steered-car helpers; each drive speed goes through a table lookup,
 * and no state is kept here.
 */
#include "control/car0101_control.h"

#include <wiringPi.h>

#include "control/gpio_init.h"
#include "control/speed_bands.h"
#include "control/steering.h"

namespace {

constexpr int k_drive_pin = k_pwm_pin_a;

// Forward is the fast-down table. Backward band 101-110 writes 80, the same as
// band 91-100: the car reaches 81 only from 111 on.
constexpr const speed_table_t &k_forward_table = k_fast_down_table;
constexpr speed_table_t k_backward_table = {
    75, 76, 77, 77, 78, 78, 79, 80, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89};

// Forward comes first and backward second; both have the same type, so swapping them would still
// compile.
constexpr steered_car_config k_drive = {car0101_mode_1_flont, car0101_mode_2_back, k_drive_neutral};

}  // namespace

void car_calculate_L_R(int angle) { steering_write(angle); }

void car0101_middle_pwm(void) { steered_car_stop(k_drive); }

void car0101_mode_1_flont(std::uint8_t val)
{
    speed_table_write(k_drive_pin, k_forward_table, val);
}

void car0101_mode_2_back(std::uint8_t val)
{
    speed_table_write(k_drive_pin, k_backward_table, val);
}

void car0101_mode_3_left(std::uint8_t val) { steering_left(val); }
void car0101_mode_4_right(std::uint8_t val) { steering_right(val); }

void car0101_control_change(device_valt_t *valt) { steered_car_change(k_drive, valt); }
