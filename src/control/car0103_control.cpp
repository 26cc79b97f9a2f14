#include "control/car0103_control.h"

#include <wiringPi.h>

#include "control/gpio_init.h"
#include "control/speed_bands.h"

int modecount_car0103 = 0;

namespace {

constexpr std::uint8_t k_turn_offset = 25;

}  // namespace

void mode_car0103_lift_flont(std::uint8_t val) { speed_table_write(k_pwm_pin_a, k_up_table, val); }
void mode_car0103_lift_back(std::uint8_t val) { speed_table_write(k_pwm_pin_a, k_down_table, val); }
void mode_car0103_right_flont(std::uint8_t val) { speed_table_write(k_pwm_pin_b, k_up_table, val); }
void mode_car0103_right_back(std::uint8_t val) { speed_table_write(k_pwm_pin_b, k_fast_down_table, val); }

void car0103_middle(void)
{
    pwmWrite(k_pwm_pin_a, k_drive_neutral);
    pwmWrite(k_pwm_pin_b, k_drive_neutral);
}

void car0103_change(device_valt_t *valt)
{
    const std::uint8_t mode = valt->mode;
    const std::uint8_t val = valt->val;
    // Unlike the tanks, mode 1 drives the pin-2 channel from the fast-down table
    // and mode 2 from the up table; the memory is set as on the tanks.
    if (mode == 1) {
        mode_car0103_right_back(val);
        modecount_car0103 = 0;
    } else if (mode == 2) {
        mode_car0103_right_flont(val);
        modecount_car0103 = 1;
    }
    if ((mode == 1 || mode == 2) && val == 0) {
        modecount_car0103 = 0;
    }
    // The offset is added in 8 bits, so high values wrap round to the first band.
    const std::uint8_t turn = static_cast<std::uint8_t>(val + k_turn_offset);
    if (mode == 3) {
        if (modecount_car0103 == 0) {
            mode_car0103_lift_back(turn);
        } else {
            mode_car0103_lift_flont(turn);
        }
    } else if (mode == 4) {
        if (modecount_car0103 == 0) {
            mode_car0103_lift_flont(turn);
        } else {
            mode_car0103_lift_back(turn);
        }
    }
}
