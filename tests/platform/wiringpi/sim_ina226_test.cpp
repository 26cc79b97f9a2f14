// The simulated INA226 at 0x40, driven by raw bit sequences: its register
// map as the data sheet gives it, and the faults of a driver it must expose.
#include <cstdint>
#include <string>

#include "chip_fixture.h"

namespace {

constexpr int k_address = 0x40;

std::uint16_t reg(std::uint8_t pointer) { return bitmaster::read_register(k_address, pointer); }

bool set_reg(std::uint8_t pointer, std::uint16_t value) { return bitmaster::write_register(k_address, pointer, value); }

using Ina226Test = ChipTest;

TEST_F(Ina226Test, PowerOnRegisters)
{
    // Defaults: 12.0 V, 0.5 A through 0.01 ohm, flowing so the shunt reads negative.
    const struct {
        std::uint8_t pointer;
        std::uint16_t value;
    } cases[] = {
        {0x00, 0x4127},  // configuration
        {0x01, 0xF830},  // shunt: -5 mV / 2.5 uV = -2000
        {0x02, 0x2580},  // bus: 12.0 V / 1.25 mV = 9600
        {0x03, 0x0000},  // power: 0 until calibrated
        {0x04, 0x0000},  // current: 0 until calibrated
        {0x05, 0x0000},  // calibration
        {0x06, 0x0000},  // mask/enable
        {0x07, 0x0000},  // alert limit
        {0xFE, 0x5449},  // manufacturer "TI"
        {0xFF, 0x2260},  // die id
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reg(c.pointer), c.value) << "register " << int(c.pointer);
    }
}

TEST_F(Ina226Test, ShuntAndBusRegistersFollowTheInputs)
{
    const struct {
        double volts;
        double amperes;
        std::uint16_t bus;
        std::uint16_t shunt;
    } cases[] = {
        {12.0, 0.5, 0x2580, 0xF830},   {0.0, 0.0, 0x0000, 0x0000},
        {36.0, -1.0, 0x7080, 0x0FA0},  // negative current: positive shunt voltage
        {10.7, 0.25, 0x2170, 0xFC18},  // 8560, -1000
        {50.0, 10.0, 0x7FFF, 0x8000},  // beyond full scale: clamped
        {-3.0, -10.0, 0x0000, 0x7FFF},
    };
    for (const auto& c : cases) {
        sim::SensorValues v;
        v.bus_voltage = c.volts;
        v.current = c.amperes;
        sim::set_sensors(v);
        EXPECT_EQ(reg(0x02), c.bus) << c.volts << " V";
        EXPECT_EQ(reg(0x01), c.shunt) << c.amperes << " A";
    }
}

TEST_F(Ina226Test, CalibrationScalesShuntIntoCurrentAndPower)
{
    EXPECT_TRUE(set_reg(0x05, 3355));
    EXPECT_EQ(reg(0x05), 3355);
    // -2000 x 3355 / 2048 = -3276.4, truncated; power 3276 x 9600 / 20000 = 1572.
    EXPECT_EQ(static_cast<std::int16_t>(reg(0x04)), -3276);
    EXPECT_EQ(reg(0x03), 1572);

    EXPECT_TRUE(set_reg(0x05, 2048));  // current register = shunt register
    EXPECT_EQ(reg(0x04), 0xF830);

    EXPECT_TRUE(set_reg(0x05, 0x8D1B));  // bit 15 is not part of the register
    EXPECT_EQ(reg(0x05), 0x0D1B);
}

TEST_F(Ina226Test, ReadOnlyRegistersAcknowledgeButRefuseWrites)
{
    for (std::uint8_t pointer : {0x01, 0x02, 0x03, 0x04, 0xFE, 0xFF}) {
        const std::uint16_t before = reg(pointer);
        EXPECT_TRUE(set_reg(pointer, 0x1234)) << int(pointer);
        EXPECT_EQ(reg(pointer), before) << int(pointer);
    }
    for (std::uint8_t pointer : {0x06, 0x07}) {
        EXPECT_TRUE(set_reg(pointer, 0xFC03));
        EXPECT_EQ(reg(pointer), 0xFC03) << int(pointer);
    }
    set_reg(0x06, 0xFFFF);
    EXPECT_EQ(reg(0x06), 0xFC03);  // the flag bits are the chip's
}

TEST_F(Ina226Test, ConfigurationModesAndReset)
{
    set_reg(0x00, 0x0527);  // bits 14..12 stay 100
    EXPECT_EQ(reg(0x00), 0x4527);

    // Power-down keeps the last results; continuous follows the inputs again.
    set_reg(0x00, 0x4120);
    sim::SensorValues v;
    v.bus_voltage = 9.0;
    sim::set_sensors(v);
    EXPECT_EQ(reg(0x02), 0x2580);
    set_reg(0x00, 0x4127);
    EXPECT_EQ(reg(0x02), 7200);

    // Triggered bus conversion: one result, taken at the write.
    set_reg(0x00, 0x4122);
    v.bus_voltage = 10.0;
    sim::set_sensors(v);
    EXPECT_EQ(reg(0x02), 7200);
    set_reg(0x00, 0x4122);
    EXPECT_EQ(reg(0x02), 8000);

    // RST: every register back to power-on.
    set_reg(0x05, 3355);
    set_reg(0x07, 0x1111);
    set_reg(0x00, 0x8000);
    EXPECT_EQ(reg(0x00), 0x4127);
    EXPECT_EQ(reg(0x05), 0x0000);
    EXPECT_EQ(reg(0x07), 0x0000);
}

TEST_F(Ina226Test, TransactionShapes)
{
    const struct {
        const char* what;
        const char* script;
        const char* answer;
    } cases[] = {
        {"register read with repeated start", "S 80 02 S 81 R+ R- P", "S 80+ 02+ S 81+ 25+ 80- P"},
        {"pointer kept from an earlier transaction", "S 81 R+ R- P", "S 81+ 25+ 80- P"},
        {"stop between pointer and read", "S 80 FE P S 81 R+ R- P", "S 80+ FE+ P S 81+ 54+ 49- P"},
        {"reading on repeats the register", "S 80 FF S 81 R+ R+ R+ R- P", "S 80+ FF+ S 81+ 22+ 60+ 22+ 60- P"},
        {"pointer-only write", "S 80 05 P", "S 80+ 05+ P"},
        {"another chip's address", "S 90 00 P", "S 90+ 00+ P"},  // the ADS1115 answers, not us
        {"nobody at 0x41", "S 82 00 P", "S 82- 00- P"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bitmaster::run(c.script), c.answer) << c.what;
    }
}

// What a driver with one mistake would see, next to what the right sequence
// gives: each mistake must change the outcome.
TEST_F(Ina226Test, DriverFaultsAreExposed)
{
    ASSERT_EQ(bitmaster::run("S 80 02 S 81 R+ R- P"), "S 80+ 02+ S 81+ 25+ 80- P");
    const struct {
        const char* fault;
        const char* script;
        const char* answer;
    } cases[] = {
        {"7-bit address not shifted", "S 40 02 S 41 R+ R- P", "S 40- 02- S 41- FF+ FF- P"},
        {"address byte sent LSB first", "S 01 40 S 81 R+ R- P", "S 01- 40- S 81+ 25+ 80- P"},
        {"read bit in the write address", "S 81 02 S 81 R+ R- P", "S 81+ 02- S 81+ 25+ 80- P"},
        {"missing repeated start", "S 80 02 81 R+ R- P", "S 80+ 02+ 81+ FF+ FF- P"},
        {"write address for the read", "S 80 02 S 80 R+ R- P", "S 80+ 02+ S 80+ FF+ FF- P"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bitmaster::run(c.script), c.answer) << c.fault;
    }

    // Data bytes swapped: the calibration holds the wrong word and the current shows it.
    EXPECT_EQ(bitmaster::run("S 80 05 1B 0D P"), "S 80+ 05+ 1B+ 0D+ P");
    EXPECT_EQ(reg(0x05), 0x1B0D);
    EXPECT_NE(static_cast<std::int16_t>(reg(0x04)), -3276);
    // A write that stops after its first data byte changes nothing.
    bitmaster::run("S 80 05 0D P");
    EXPECT_EQ(reg(0x05), 0x1B0D);
    // A configuration sent to the wrong address never arrives.
    bitmaster::run("S 82 00 45 27 P");
    EXPECT_EQ(reg(0x00), 0x4127);
}

TEST_F(Ina226Test, AbsentChipNeverAcknowledgesAndReadsAllOnes)
{
    sim::SensorValues v;
    v.ina226_present = false;
    sim::set_sensors(v);
    EXPECT_EQ(bitmaster::run("S 80 05 0D 1B P"), "S 80- 05- 0D- 1B- P");
    EXPECT_EQ(bitmaster::run("S 80 02 S 81 R+ R- P"), "S 80- 02- S 81- FF+ FF- P");
    EXPECT_EQ(bitmaster::run("S 90 01 P"), "S 90+ 01+ P");  // the other chip is unaffected

    v.ina226_present = true;
    sim::set_sensors(v);
    EXPECT_EQ(reg(0x05), 0x0000);  // the write above never reached it
    EXPECT_EQ(reg(0x02), 0x2580);
}

}  // namespace
