#include "control/tank0202_control.h"

#include <wiringPi.h>

#include "control/gpio_init.h"
#include "control/speed_bands.h"

int g_modecount_tank0202 = 0;

namespace {

constexpr std::uint8_t k_turn_offset = 20;

}  // namespace

void mode_lift_flont(std::uint8_t val) { speed_table_write(k_pwm_pin_a, k_up_table, val); }
void mode_lift_back(std::uint8_t val) { speed_table_write(k_pwm_pin_a, k_down_table, val); }
void mode_right_flont(std::uint8_t val) { speed_table_write(k_pwm_pin_b, k_up_table, val); }
void mode_right_back(std::uint8_t val) { speed_table_write(k_pwm_pin_b, k_fast_down_table, val); }

void tank0202_middle(void)
{
    pwmWrite(k_pwm_pin_a, k_drive_neutral);
    pwmWrite(k_pwm_pin_b, k_drive_neutral);
}

void tank0202_change(device_valt_t *valt)
{
    const std::uint8_t mode = valt->mode;
    const std::uint8_t val = valt->val;
    if (mode == 1) {
        mode_right_flont(val);
        g_modecount_tank0202 = 0;
    } else if (mode == 2) {
        mode_right_back(val);
        g_modecount_tank0202 = 1;
    }
    if ((mode == 1 || mode == 2) && val == 0) {
        g_modecount_tank0202 = 0;
    }
    // After driving backwards the turn directions swap. The offset is added in
    // 8 bits, so high values wrap round to the first band.
    const std::uint8_t turn = static_cast<std::uint8_t>(val + k_turn_offset);
    if (mode == 3) {
        if (g_modecount_tank0202 == 0) {
            mode_lift_back(turn);
        } else {
            mode_lift_flont(turn);
        }
    } else if (mode == 4) {
        if (g_modecount_tank0202 == 0) {
            mode_lift_flont(turn);
        } else {
            mode_lift_back(turn);
        }
    }
}
