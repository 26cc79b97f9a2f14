// Simulated board: a TI ADS1115 16-bit ADC at 0x48, from its data sheet
// (SBAS444): the four registers with their power-on values, single-shot and
// continuous conversions of the multiplexer's input at the gain's full scale,
// the data rate's conversion time, and the OS bit as conversion status.
//
// The input is taken when a conversion starts; its result reaches the
// conversion register one conversion time later (until then the register
// holds the previous result). Not modelled: the comparator and the
// ALERT/RDY pin (the threshold registers are plain R/W), input limits of
// the supply rails.
#include <algorithm>
#include <cmath>

#include "sim_chips.h"
#include "sim_i2c_target.h"
#include "sim_sensors.h"

namespace sim {

namespace {

// Register map (data sheet 9.6). The pointer's bits 7..2 are not decoded.
constexpr std::uint8_t k_pointer_mask = 0x03;
constexpr std::uint8_t k_reg_conversion = 0x00;  // R: result, two's complement
constexpr std::uint8_t k_reg_config = 0x01;      // R/W
constexpr std::uint8_t k_reg_lo_thresh = 0x02;   // R/W
constexpr std::uint8_t k_reg_hi_thresh = 0x03;   // R/W

constexpr std::uint16_t k_config_power_on = 0x8583;  // OS 1, AIN0-AIN1, +-2.048 V, single-shot, 128 SPS
constexpr std::uint16_t k_lo_thresh_power_on = 0x8000;
constexpr std::uint16_t k_hi_thresh_power_on = 0x7FFF;

// A field of the configuration register; shift and mask come from here only.
struct Field {
    unsigned shift;
    unsigned width;

    constexpr std::uint16_t mask() const { return static_cast<std::uint16_t>(((1u << width) - 1u) << shift); }
    constexpr unsigned get(std::uint16_t word) const { return (word & mask()) >> shift; }
};

constexpr Field k_os{15, 1};    // write 1: start a single conversion; read 0: converting
constexpr Field k_mux{12, 3};   // input pair, k_mux_inputs
constexpr Field k_pga{9, 3};    // full scale, k_full_scale_v
constexpr Field k_mode{8, 1};   // 1 single-shot (power-down between), 0 continuous
constexpr Field k_dr{5, 3};     // data rate, k_samples_per_s

// MUX: positive and negative input; -1 is GND (table 8).
constexpr int k_gnd = -1;
constexpr int k_mux_inputs[8][2] = {
    {0, 1}, {0, 3}, {1, 3}, {2, 3}, {0, k_gnd}, {1, k_gnd}, {2, k_gnd}, {3, k_gnd},
};
// PGA: full-scale range in volts (table 8; codes 5 to 7 are all 0.256 V).
constexpr double k_full_scale_v[8] = {6.144, 4.096, 2.048, 1.024, 0.512, 0.256, 0.256, 0.256};
// DR: samples per second; one conversion lasts 1 / rate.
constexpr int k_samples_per_s[8] = {8, 16, 32, 64, 128, 250, 475, 860};

std::int64_t conv_time_us(std::uint16_t config)
{
    const int sps = k_samples_per_s[k_dr.get(config)];
    return (1000000 + sps - 1) / sps;
}

class Ads1115 final : public detail::RegisterTarget {
public:
    Ads1115() : RegisterTarget(k_ads1115_address) {}

protected:
    bool present() override { return detail::sensors_refresh().ads1115_present; }

    void registers_power_on() override
    {
        detail::sensors_power_on();
        config_ = k_config_power_on & static_cast<std::uint16_t>(~k_os.mask());
        lo_thresh_ = k_lo_thresh_power_on;
        hi_thresh_ = k_hi_thresh_power_on;
        conversion_ = 0;
        converting_ = false;
    }

    std::uint16_t read_register(std::uint8_t pointer, std::int64_t now_us) override
    {
        update(now_us);
        switch (pointer & k_pointer_mask) {
        case k_reg_conversion: return static_cast<std::uint16_t>(conversion_);
        case k_reg_config: return static_cast<std::uint16_t>(config_ | (converting_ ? 0 : k_os.mask()));
        case k_reg_lo_thresh: return lo_thresh_;
        default: return hi_thresh_;
        }
    }

    void write_register(std::uint8_t pointer, std::uint16_t value, std::int64_t now_us) override
    {
        update(now_us);
        switch (pointer & k_pointer_mask) {
        case k_reg_conversion: return;  // read-only
        case k_reg_config: write_config(value, now_us); return;
        case k_reg_lo_thresh: lo_thresh_ = value; return;
        default: hi_thresh_ = value; return;
        }
    }

private:
    bool continuous() const { return k_mode.get(config_) == 0; }

    void write_config(std::uint16_t value, std::int64_t now_us)
    {
        config_ = value & static_cast<std::uint16_t>(~k_os.mask());
        if (continuous()) {
            start_conversion(now_us);  // converts from now on, one after another
        } else if (k_os.get(value) == 1 && !converting_) {
            start_conversion(now_us);  // OS 1 starts one only from power-down
        }
    }

    void start_conversion(std::int64_t now_us)
    {
        pending_ = sample();
        ready_at_us_ = now_us + conv_time_us(config_);
        converting_ = true;
    }

    // Conversions that have ended by now reach the conversion register.
    void update(std::int64_t now_us)
    {
        if (!converting_ || now_us < ready_at_us_) {
            return;
        }
        conversion_ = pending_;
        if (continuous()) {
            // The next one started as this one ended; skip those also over.
            const std::int64_t period_us = conv_time_us(config_);
            const std::int64_t missed = (now_us - ready_at_us_) / period_us;
            ready_at_us_ += (missed + 1) * period_us;
            if (missed > 0) {
                conversion_ = sample();
            }
            pending_ = sample();
        } else {
            converting_ = false;  // back to power-down
        }
    }

    // round(volts x 32768 / full scale), clamped to the 16-bit range.
    std::int16_t sample() const
    {
        const SensorValues v = detail::sensors_last();
        const int* pair = k_mux_inputs[k_mux.get(config_)];
        const double volts = v.adc[pair[0]] - (pair[1] == k_gnd ? 0.0 : v.adc[pair[1]]);
        const double code = std::round(volts * 32768.0 / k_full_scale_v[k_pga.get(config_)]);
        return std::isnan(code) ? 0 : static_cast<std::int16_t>(std::clamp(code, -32768.0, 32767.0));
    }

    std::uint16_t config_ = k_config_power_on & static_cast<std::uint16_t>(~k_os.mask());  // OS kept apart
    std::uint16_t lo_thresh_ = k_lo_thresh_power_on;
    std::uint16_t hi_thresh_ = k_hi_thresh_power_on;
    std::int16_t conversion_ = 0;
    std::int16_t pending_ = 0;
    bool converting_ = false;
    std::int64_t ready_at_us_ = 0;
};

}  // namespace

LineDevice& ads1115_chip()
{
    static Ads1115 s_chip;
    return s_chip;
}

}  // namespace sim
