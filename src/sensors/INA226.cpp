#include "sensors/INA226.h"

#include <cmath>

#include "modules/logger/mylog.h"
#include "sensors/softiic.h"

std::atomic<float> currentLSB{0.0f};

namespace {

constexpr std::uint8_t k_ina226_address = 0x40;  // 7-bit

// Registers (data sheet register map).
constexpr std::uint8_t k_reg_config = 0x00;       // R/W
constexpr std::uint8_t k_reg_bus_voltage = 0x02;  // R: 1.25 mV/bit
constexpr std::uint8_t k_reg_current = 0x04;      // R: currentLSB/bit
constexpr std::uint8_t k_reg_calibration = 0x05;  // R/W

// Averaging 1, bus and shunt conversion 1.1 ms, mode 7 (both, continuous):
// the chip's power-on value, written so that a reset chip and a running one agree.
constexpr std::uint16_t k_config_word = 0x4127;
constexpr float k_shunt_ohm = 0.01f;
constexpr float k_max_current_a = 5.0f;
constexpr float k_current_steps = 32767.0f;      // full-scale current in register steps
constexpr double k_calibration_scale = 0.00512;  // cal = 0.00512 / (currentLSB x R_shunt)
constexpr float k_bus_volt_per_bit = 0.00125f;

std::uint8_t write_register(std::uint8_t reg, std::uint16_t value)
{
    return i2c_write_register(k_ina226_address, reg, value);
}

std::int16_t read_register(std::uint8_t reg)
{
    return i2c_read_register(k_ina226_address, reg);
}

// 0.00512 / product, truncated toward zero and kept to 16 bits; 0 when the
// quotient is not a finite non-negative number (a zero or negative product).
std::uint16_t calibration_word(float product)
{
    const double quotient = k_calibration_scale / static_cast<double>(product);
    if (!std::isfinite(quotient) || quotient < 0.0) {
        return 0;
    }
    return static_cast<std::uint16_t>(std::fmod(std::trunc(quotient), 65536.0));
}

}  // namespace

int ina225_init(void)
{
    if (ina226_configure() != 1) {
        my_zlog_warn("INA226初始化失败");
        return -1;
    }
    if (ina226_calibrate(k_shunt_ohm, k_max_current_a) != 1) {
        my_zlog_warn("INA226校准失败");
        return -2;
    }
    return 0;
}

std::uint8_t ina226_configure(void)
{
    return write_register(k_reg_config, k_config_word);
}

std::uint8_t ina226_calibrate(float shunt_ohm, float max_current_a)
{
    const float lsb = max_current_a / k_current_steps;
    currentLSB.store(lsb);
    const float product = lsb * shunt_ohm;
    return write_register(k_reg_calibration, calibration_word(product));
}

float ina226_readbusvoltage(void)
{
    const std::int16_t raw = read_register(k_reg_bus_voltage);
    return static_cast<float>(raw) * k_bus_volt_per_bit;
}

float ina226_readcurrent(void)
{
    const std::int16_t raw = read_register(k_reg_current);
    return static_cast<float>(-static_cast<int>(raw)) * currentLSB.load();
}
