// Simulated board: a TI INA226 current and power monitor at 0x40, from its
// data sheet (SBOS547): register map, power-on values, read-only registers,
// operating modes, and the current and power registers derived from the
// calibration register.
//
// Wiring as on the vehicle: a 0.01 ohm shunt that a positive current crosses
// from IN- to IN+, so a positive `current` reads as a negative shunt voltage.
// Not modelled: averaging and conversion times (a continuous mode shows the
// values at the moment of the read), the ALERT pin and the flags of the
// Mask/Enable register (they read 0).
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "sim_chips.h"
#include "sim_i2c_target.h"
#include "sim_sensors.h"

namespace sim {

namespace {

// One register of the map. writable == 0: read-only, writes are refused.
// Bits outside `writable` keep their power-on value.
struct RegisterInfo {
    std::uint8_t pointer;
    std::uint16_t power_on;
    std::uint16_t writable;
};

// Data sheet 7.6, register map.
constexpr RegisterInfo k_config{0x00, 0x4127, 0x0FFF};       // R/W; bit 15 RST, 14..12 fixed 100
constexpr RegisterInfo k_shunt{0x01, 0x0000, 0};             // R: 2.5 uV/bit, two's complement
constexpr RegisterInfo k_bus{0x02, 0x0000, 0};               // R: 1.25 mV/bit, 0..0x7FFF
constexpr RegisterInfo k_power{0x03, 0x0000, 0};             // R: current x bus / 20000
constexpr RegisterInfo k_current{0x04, 0x0000, 0};           // R: shunt x calibration / 2048
constexpr RegisterInfo k_calibration{0x05, 0x0000, 0x7FFF};  // R/W; bit 15 reserved
constexpr RegisterInfo k_mask_enable{0x06, 0x0000, 0xFC03};  // R/W; bits 4..2 are flags
constexpr RegisterInfo k_alert_limit{0x07, 0x0000, 0xFFFF};  // R/W
constexpr RegisterInfo k_manufacturer_id{0xFE, 0x5449, 0};   // R: "TI"
constexpr RegisterInfo k_die_id{0xFF, 0x2260, 0};            // R

constexpr RegisterInfo k_registers[] = {
    k_config, k_shunt,       k_bus,         k_power,           k_current,
    k_calibration, k_mask_enable, k_alert_limit, k_manufacturer_id, k_die_id,
};

const RegisterInfo* find_register(std::uint8_t pointer)
{
    for (const RegisterInfo& r : k_registers) {
        if (r.pointer == pointer) {
            return &r;
        }
    }
    return nullptr;
}

constexpr std::uint16_t k_config_reset_bit = 0x8000;
// MODE (configuration bits 2..0): bit 0 shunt, bit 1 bus, bit 2 continuous;
// 0 and 4 are power-down.
constexpr unsigned k_mode_mask = 0x7;
constexpr unsigned k_mode_shunt = 0x1;
constexpr unsigned k_mode_bus = 0x2;
constexpr unsigned k_mode_continuous = 0x4;

constexpr double k_shunt_ohm = 0.01;             // the board's shunt resistor
constexpr double k_shunt_volt_per_bit = 2.5e-6;  // shunt register LSB
constexpr double k_bus_volt_per_bit = 1.25e-3;   // bus register LSB
constexpr long k_current_divisor = 2048;         // current = shunt x cal / 2048 (eq. 3)
constexpr long k_power_divisor = 20000;          // power = current x bus / 20000 (eq. 4)

std::int16_t clamp_int16(long value)
{
    return static_cast<std::int16_t>(std::clamp<long>(value, -32768, 32767));
}

// A register code: value rounded to the nearest step, kept within lo..hi.
long code_of(double value, long lo, long hi)
{
    if (std::isnan(value)) {
        return 0;
    }
    return std::lround(std::clamp(value, static_cast<double>(lo), static_cast<double>(hi)));
}

class Ina226 final : public detail::RegisterTarget {
public:
    Ina226() : RegisterTarget(k_ina226_address) {}

protected:
    bool present() override { return detail::sensors_refresh().ina226_present; }

    void registers_power_on() override
    {
        detail::sensors_power_on();
        config_ = k_config.power_on;
        calibration_ = k_calibration.power_on;
        mask_enable_ = k_mask_enable.power_on;
        alert_limit_ = k_alert_limit.power_on;
        shunt_ = 0;
        bus_ = 0;
        measure(k_mode_shunt | k_mode_bus);  // the first conversion after power-on
    }

    std::uint16_t read_register(std::uint8_t pointer, std::int64_t) override
    {
        const unsigned mode = config_ & k_mode_mask;
        if (mode & k_mode_continuous) {
            measure(mode);
        }
        switch (pointer) {
        case k_config.pointer: return config_;
        case k_shunt.pointer: return static_cast<std::uint16_t>(shunt_);
        case k_bus.pointer: return bus_;
        case k_power.pointer: return power();
        case k_current.pointer: return static_cast<std::uint16_t>(current());
        case k_calibration.pointer: return calibration_;
        case k_mask_enable.pointer: return mask_enable_;
        case k_alert_limit.pointer: return alert_limit_;
        case k_manufacturer_id.pointer: return k_manufacturer_id.power_on;
        case k_die_id.pointer: return k_die_id.power_on;
        default: return 0;  // no register at this pointer
        }
    }

    void write_register(std::uint8_t pointer, std::uint16_t value, std::int64_t) override
    {
        const RegisterInfo* reg = find_register(pointer);
        if (reg == nullptr || reg->writable == 0) {
            return;
        }
        if (pointer == k_config.pointer && (value & k_config_reset_bit)) {
            registers_after_reset();
            return;
        }
        const auto merged = static_cast<std::uint16_t>((reg->power_on & ~reg->writable) | (value & reg->writable));
        switch (pointer) {
        case k_config.pointer:
            config_ = merged;
            // A triggered mode converts once, now; power-down keeps the results.
            if ((config_ & k_mode_continuous) == 0) {
                measure(config_ & k_mode_mask);
            }
            return;
        case k_calibration.pointer: calibration_ = merged; return;
        case k_mask_enable.pointer: mask_enable_ = merged; return;
        case k_alert_limit.pointer: alert_limit_ = merged; return;
        default: return;
        }
    }

private:
    // RST: every register to its power-on value; the bus side stays as it is.
    void registers_after_reset()
    {
        config_ = k_config.power_on;
        calibration_ = k_calibration.power_on;
        mask_enable_ = k_mask_enable.power_on;
        alert_limit_ = k_alert_limit.power_on;
    }

    // Takes the shunt and bus results that `mode` converts.
    void measure(unsigned mode)
    {
        const SensorValues v = detail::sensors_last();
        if (mode & k_mode_shunt) {
            // Positive current flows IN- to IN+ on this board: negative shunt voltage.
            shunt_ = static_cast<std::int16_t>(code_of(-v.current * k_shunt_ohm / k_shunt_volt_per_bit, -32768, 32767));
        }
        if (mode & k_mode_bus) {
            bus_ = static_cast<std::uint16_t>(code_of(v.bus_voltage / k_bus_volt_per_bit, 0, 0x7FFF));
        }
    }

    // Integer division truncates toward zero, as the chip's arithmetic does.
    std::int16_t current() const
    {
        return clamp_int16(static_cast<long>(shunt_) * calibration_ / k_current_divisor);
    }

    std::uint16_t power() const
    {
        const long p = std::labs(static_cast<long>(current())) * bus_ / k_power_divisor;
        return static_cast<std::uint16_t>(std::min<long>(p, 0xFFFF));
    }

    std::uint16_t config_ = k_config.power_on;
    std::uint16_t calibration_ = 0;
    std::uint16_t mask_enable_ = 0;
    std::uint16_t alert_limit_ = 0;
    std::int16_t shunt_ = 0;
    std::uint16_t bus_ = 0;
};

}  // namespace

LineDevice& ina226_chip()
{
    static Ina226 s_chip;
    return s_chip;
}

}  // namespace sim
