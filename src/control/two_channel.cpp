#include "control/two_channel.h"

#include <wiringPi.h>

void drive_channel_write(const drive_channel &channel, std::uint8_t val)
{
    speed_table_write(channel.pin, *channel.table, val);
}

void two_channel_change(const two_channel_config &model, const device_valt_t *valt)
{
    const std::uint8_t mode = valt->mode;
    const std::uint8_t val = valt->val;
    if (mode == 1 || mode == 2) {
        drive_channel_write(mode == 1 ? model.mode_1 : model.mode_2, val);
        if (model.memory != nullptr) {
            *model.memory = (mode == 2 && val != 0) ? 1 : 0;
        }
        return;
    }
    if (mode != 3 && mode != 4) {
        return;
    }
    // After driving backwards the turn directions swap. The offset is added in
    // 8 bits, so high values wrap round to the first band.
    const bool swapped = model.memory != nullptr && *model.memory == 1;
    const bool as_mode_3 = (mode == 3) != swapped;
    const std::uint8_t turn = static_cast<std::uint8_t>(val + model.turn_offset);
    drive_channel_write(as_mode_3 ? model.mode_3 : model.mode_4, turn);
}

void two_channel_middle(void)
{
    pwmWrite(k_pwm_pin_a, k_drive_neutral);
    pwmWrite(k_pwm_pin_b, k_drive_neutral);
}
