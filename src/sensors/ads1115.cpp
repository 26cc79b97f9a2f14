#include "sensors/ads1115.h"

#include <wiringPi.h>

#include "sensors/softiic.h"

namespace {

constexpr std::uint8_t k_ads1115_address = 0x48;  // 7-bit

// Registers (data sheet register map).
constexpr std::uint8_t k_reg_conversion = 0x00;  // R: two's complement result
constexpr std::uint8_t k_reg_config = 0x01;      // R/W

// Configuration fields as written for a channel reading.
constexpr unsigned k_os_start = 1u << 15;      // OS: start one conversion
constexpr unsigned k_mux_shift = 12;           // MUX: 4 + c = AINc against GND
constexpr unsigned k_mux_single_ended = 4;
constexpr unsigned k_pga_6v144 = 0u << 9;      // PGA: +-6.144 V full scale
constexpr unsigned k_mode_single_shot = 1u << 8;
constexpr unsigned k_dr_128sps = 4u << 5;      // DR: 128 SPS, 7.8 ms per conversion
constexpr unsigned k_comp_que_disable = 3u;    // comparator off; other comparator bits 0

constexpr int k_channel_count = 4;
constexpr unsigned k_conv_wait_ms = 10;        // one 128 SPS conversion and some margin
constexpr float k_full_scale_v = 6.144f;
constexpr float k_codes_per_full_scale = 32768.0f;

// 0xC183, 0xD183, 0xE183, 0xF183 for channels 0 to 3.
std::uint16_t config_word(int channel)
{
    return static_cast<std::uint16_t>(k_os_start | ((k_mux_single_ended + static_cast<unsigned>(channel)) << k_mux_shift) |
                                      k_pga_6v144 | k_mode_single_shot | k_dr_128sps | k_comp_que_disable);
}

}  // namespace

void ads1115_write_register(std::uint8_t pointer, std::uint16_t value)
{
    i2c_write_register(k_ads1115_address, pointer, value);
}

std::int16_t ads1115_read_conversion(void)
{
    return i2c_read_register(k_ads1115_address, k_reg_conversion);
}

float ads1115_read_channel(int channel)
{
    if (channel < 0 || channel >= k_channel_count) {
        return -1.0f;
    }
    ads1115_write_register(k_reg_config, config_word(channel));
    delay(k_conv_wait_ms);
    const std::int16_t raw = ads1115_read_conversion();
    return static_cast<float>(raw) * k_full_scale_v / k_codes_per_full_scale;
}
