#include "sensors/ads1115.h"

#include <wiringPi.h>

#include "sensors/softiic.h"

namespace {

// Address byte: 7-bit address 0x48, then R/W.
constexpr std::uint8_t c_ads1115_write = 0x90;
constexpr std::uint8_t c_ads1115_read = 0x91;

// Registers (data sheet register map).
constexpr std::uint8_t c_reg_conversion = 0x00;  // R: two's complement result
constexpr std::uint8_t c_reg_config = 0x01;      // R/W

// Configuration fields as written for a channel reading.
constexpr unsigned c_os_start = 1u << 15;      // OS: start one conversion
constexpr unsigned c_mux_shift = 12;           // MUX: 4 + c = AINc against GND
constexpr unsigned c_mux_single_ended = 4;
constexpr unsigned c_pga_6v144 = 0u << 9;      // PGA: +-6.144 V full scale
constexpr unsigned c_mode_single_shot = 1u << 8;
constexpr unsigned c_dr_128sps = 4u << 5;      // DR: 128 SPS, 7.8 ms per conversion
constexpr unsigned c_comp_que_disable = 3u;    // comparator off; other comparator bits 0

constexpr int c_channel_count = 4;
constexpr unsigned c_conv_wait_ms = 10;        // one 128 SPS conversion and some margin
constexpr float c_full_scale_v = 6.144f;
constexpr float c_codes_per_full_scale = 32768.0f;

// 0xC183, 0xD183, 0xE183, 0xF183 for channels 0 to 3.
std::uint16_t config_word(int channel)
{
    return static_cast<std::uint16_t>(c_os_start | ((c_mux_single_ended + static_cast<unsigned>(channel)) << c_mux_shift) |
                                      c_pga_6v144 | c_mode_single_shot | c_dr_128sps | c_comp_que_disable);
}

}  // namespace

void ads1115_write_register(std::uint8_t pointer, std::uint16_t value)
{
    i2c_start();
    i2c_write_byte(c_ads1115_write);
    i2c_write_byte(pointer);
    i2c_write_byte(static_cast<std::uint8_t>(value >> 8));
    i2c_write_byte(static_cast<std::uint8_t>(value & 0xFF));
    i2c_stop();
}

std::int16_t ads1115_read_conversion(void)
{
    i2c_start();
    i2c_write_byte(c_ads1115_write);
    i2c_write_byte(c_reg_conversion);
    i2c_start();
    i2c_write_byte(c_ads1115_read);
    const std::uint8_t msb = i2c_read_byte(1);
    const std::uint8_t lsb = i2c_read_byte(0);
    i2c_stop();
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((msb << 8) | lsb));
}

float ads1115_read_channel(int channel)
{
    if (channel < 0 || channel >= c_channel_count) {
        return -1.0f;
    }
    ads1115_write_register(c_reg_config, config_word(channel));
    delay(c_conv_wait_ms);
    const std::int16_t raw = ads1115_read_conversion();
    return static_cast<float>(raw) * c_full_scale_v / c_codes_per_full_scale;
}
