#include "control/car0104_control.h"

#include <wiringPi.h>

#include "control/gpio_init.h"
#include "control/speed_bands.h"

namespace {

constexpr std::uint8_t k_turn_offset = 20;

}  // namespace

void car0104_flont(std::uint8_t val) { speed_table_write(k_pwm_pin_a, k_down_table, val); }
void car0104_back(std::uint8_t val) { speed_table_write(k_pwm_pin_a, k_up_table, val); }
void car0104_lift(std::uint8_t val) { speed_table_write(k_pwm_pin_b, k_fast_down_table, val); }
void car0104_right(std::uint8_t val) { speed_table_write(k_pwm_pin_b, k_up_table, val); }

void car0104_stop(void)
{
    pwmWrite(k_pwm_pin_a, k_drive_neutral);
    pwmWrite(k_pwm_pin_b, k_drive_neutral);
}

void car0104_change(device_valt_t *valt)
{
    const std::uint8_t val = valt->val;
    // The offset is added in 8 bits, so high values wrap round to the first band.
    const std::uint8_t turn = static_cast<std::uint8_t>(val + k_turn_offset);
    switch (valt->mode) {
    case 1: car0104_flont(val); break;
    case 2: car0104_back(val); break;
    case 3: car0104_lift(turn); break;
    case 4: car0104_right(turn); break;
    default: break;
    }
}
