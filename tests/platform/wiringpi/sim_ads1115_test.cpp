// The simulated ADS1115 at 0x48, driven by raw bit sequences: registers,
// single-shot and continuous conversions with mux, gain and data rate.
#include <chrono>
#include <cstdint>
#include <thread>

#include "chip_fixture.h"

namespace {

constexpr int k_address = 0x48;
constexpr std::uint8_t k_conversion = 0x00;
constexpr std::uint8_t k_config = 0x01;
constexpr std::uint16_t k_os = 0x8000;

// Configuration word from its fields (data sheet layout).
std::uint16_t config(unsigned mux, unsigned pga, unsigned dr, bool single_shot = true, bool start = true)
{
    return static_cast<std::uint16_t>((start ? k_os : 0) | (mux << 12) | (pga << 9) | ((single_shot ? 1u : 0u) << 8) |
                                      (dr << 5) | 0x0003);
}

std::uint16_t reg(std::uint8_t pointer) { return bitmaster::read_register(k_address, pointer); }
std::int16_t conversion() { return static_cast<std::int16_t>(reg(k_conversion)); }

void set_inputs(double a0, double a1, double a2, double a3)
{
    sim::SensorValues v;
    v.adc[0] = a0;
    v.adc[1] = a1;
    v.adc[2] = a2;
    v.adc[3] = a3;
    sim::set_sensors(v);
}

// Polls the OS bit until the conversion has ended; the time it took, or
// -1 when it did not end within the limit.
std::int64_t wait_for_conversion_us(std::int64_t since_us, std::int64_t limit_us = 2000000)
{
    while (sim::now_us() - since_us < limit_us) {
        if (reg(k_config) & k_os) {
            return sim::now_us() - since_us;
        }
    }
    return -1;
}

using Ads1115Test = ChipTest;

TEST_F(Ads1115Test, PowerOnRegisters)
{
    EXPECT_EQ(reg(0x00), 0x0000);
    EXPECT_EQ(reg(0x01), 0x8583);
    EXPECT_EQ(reg(0x02), 0x8000);
    EXPECT_EQ(reg(0x03), 0x7FFF);
}

TEST_F(Ads1115Test, SingleShotConversionOfTheSelectedInputAtItsGain)
{
    const struct {
        unsigned mux;
        unsigned pga;
        double in[4];
        std::int16_t code;
    } cases[] = {
        {4, 0, {3.072, 0, 0, 0}, 16384},       // AIN0 / GND, +-6.144 V
        {7, 0, {0, 0, 0, 7.0}, 32767},         // AIN3 beyond full scale
        {5, 1, {0, 1.0, 0, 0}, 8000},          // AIN1, +-4.096 V
        {6, 4, {0, 0, 0.25, 0}, 16000},        // AIN2, +-0.512 V
        {0, 2, {2.0, 0.5, 0, 0}, 24000},       // AIN0 - AIN1, +-2.048 V
        {1, 3, {0.3, 0, 0, 0.2}, 3200},        // AIN0 - AIN3, +-1.024 V
        {2, 2, {0, 0.5, 0, 2.0}, -24000},      // AIN1 - AIN3: negative
        {3, 5, {0, 0, 0.1, 0}, 12800},         // AIN2 - AIN3, +-0.256 V
        {4, 7, {0.128, 0, 0, 0}, 16384},       // codes 6 and 7 are 0.256 V too
        {0, 0, {0, 7.0, 0, 0}, -32768},        // clamped below
        {4, 0, {4.82, 0, 0, 0}, 25707},        // the nearest step
    };
    for (const auto& c : cases) {
        set_inputs(c.in[0], c.in[1], c.in[2], c.in[3]);
        const std::int64_t start = sim::now_us();
        ASSERT_TRUE(bitmaster::write_register(k_address, k_config, config(c.mux, c.pga, 7)));
        ASSERT_GE(wait_for_conversion_us(start), 0);
        EXPECT_EQ(conversion(), c.code) << "mux " << c.mux << " pga " << c.pga;
        EXPECT_EQ(reg(k_config), config(c.mux, c.pga, 7));  // OS back to 1: idle
    }
}

TEST_F(Ads1115Test, ResultArrivesAfterTheDataRatesConversionTime)
{
    const int samples_per_s[8] = {8, 16, 32, 64, 128, 250, 475, 860};
    set_inputs(1.0, 0, 0, 0);
    for (unsigned dr = 0; dr < 8; ++dr) {
        const std::int64_t conv_us = 1000000 / samples_per_s[dr];
        const std::int64_t start = sim::now_us();
        bitmaster::write_register(k_address, k_config, config(4, 0, dr));
        const std::int64_t took = wait_for_conversion_us(start);
        EXPECT_GE(took, conv_us) << samples_per_s[dr] << " SPS";
        EXPECT_LT(took, conv_us + 1000000) << samples_per_s[dr] << " SPS";
    }
}

TEST_F(Ads1115Test, ConversionRegisterHoldsThePreviousResultWhileConverting)
{
    set_inputs(1.0, 0, 0, 0);
    std::int64_t start = sim::now_us();
    bitmaster::write_register(k_address, k_config, config(4, 0, 7));
    ASSERT_GE(wait_for_conversion_us(start), 0);
    ASSERT_EQ(conversion(), 5333);  // 1.0 V at +-6.144 V

    set_inputs(2.0, 0, 0, 0);
    start = sim::now_us();
    bitmaster::write_register(k_address, k_config, config(4, 0, 0));  // 8 SPS: 125 ms
    const std::uint16_t status = reg(k_config);
    const std::int16_t early = conversion();
    if (sim::now_us() - start < 120000) {  // only meaningful while still converting
        EXPECT_EQ(status & k_os, 0);
        EXPECT_EQ(status | k_os, config(4, 0, 0));
        EXPECT_EQ(early, 5333);
    }
    ASSERT_GE(wait_for_conversion_us(start), 0);
    EXPECT_EQ(conversion(), 10667);
}

TEST_F(Ads1115Test, OnlyOsOneStartsASingleShot)
{
    set_inputs(1.0, 0, 0, 0);
    bitmaster::write_register(k_address, k_config, config(4, 0, 7, true, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(conversion(), 0);
    EXPECT_EQ(reg(k_config), config(4, 0, 7));  // not converting: OS reads 1
}

TEST_F(Ads1115Test, ContinuousModeFollowsTheInput)
{
    set_inputs(1.0, 0, 0, 0);
    bitmaster::write_register(k_address, k_config, config(4, 0, 7, false, false));
    EXPECT_EQ(reg(k_config) & k_os, 0);  // always converting
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(conversion(), 5333);
    set_inputs(2.0, 0, 0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(conversion(), 10667);
}

TEST_F(Ads1115Test, ThresholdsAreReadWriteAndTheConversionRegisterIsNot)
{
    EXPECT_TRUE(bitmaster::write_register(k_address, 0x02, 0x1234));
    EXPECT_TRUE(bitmaster::write_register(k_address, 0x03, 0x5678));
    EXPECT_TRUE(bitmaster::write_register(k_address, k_conversion, 0x4321));
    EXPECT_EQ(reg(0x02), 0x1234);
    EXPECT_EQ(reg(0x03), 0x5678);
    EXPECT_EQ(reg(k_conversion), 0x0000);
}

TEST_F(Ads1115Test, DriverFaultsAreExposed)
{
    set_inputs(3.072, 1.0, 0, 0);
    // The driver's word for channel 0, bytes in order: AIN0 at +-6.144 V.
    std::int64_t start = sim::now_us();
    EXPECT_EQ(bitmaster::run("S 90 01 C1 83 P"), "S 90+ 01+ C1+ 83+ P");
    ASSERT_GE(wait_for_conversion_us(start), 0);
    EXPECT_EQ(conversion(), 16384);

    // Bytes swapped: 0x83C1 is AIN0 - AIN1 at +-4.096 V, another result.
    start = sim::now_us();
    bitmaster::run("S 90 01 83 C1 P");
    ASSERT_GE(wait_for_conversion_us(start), 0);
    EXPECT_EQ(conversion(), 16576);

    // Unshifted address, or the INA226's: the converter never hears it.
    EXPECT_EQ(bitmaster::run("S 48 01 C1 83 P"), "S 48- 01- C1- 83- P");
    EXPECT_EQ(reg(k_config), 0x83C1);
    // No repeated start before reading: the bytes come from nobody.
    EXPECT_EQ(bitmaster::run("S 90 00 91 R+ R- P"), "S 90+ 00+ 91+ FF+ FF- P");
}

TEST_F(Ads1115Test, AbsentChipNeverAcknowledgesAndReadsAllOnes)
{
    sim::SensorValues v;
    v.ads1115_present = false;
    sim::set_sensors(v);
    EXPECT_EQ(bitmaster::run("S 90 01 C1 83 P"), "S 90- 01- C1- 83- P");
    EXPECT_EQ(bitmaster::run("S 90 00 S 91 R+ R- P"), "S 90- 00- S 91- FF+ FF- P");
    EXPECT_EQ(bitmaster::run("S 80 00 P"), "S 80+ 00+ P");
}

}  // namespace
