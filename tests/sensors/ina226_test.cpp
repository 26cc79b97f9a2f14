// The INA226 driver against the simulated chip: set-up bytes, readings,
// and the failure results when the chip does not answer.
#include "sensors/INA226.h"

#include "sensor_bus.h"
#include "support/scratch.h"

namespace {

using sensortest::waits;

using Ina226Test = sensortest::SensorBusTest;

// Fields not set here keep the simulator's defaults.
sim::SensorValues inputs(double volts, double amperes, bool present = true)
{
    sim::SensorValues v;
    v.bus_voltage = volts;
    v.current = amperes;
    v.ina226_present = present;
    return v;
}

// Calibration 2048 makes the chip's current register equal its shunt
// register, so a test can place any current register value.
void write_unit_calibration()
{
    i2c_start();
    // Address 0x40 with the write bit, register 5, then 0x0800, which is 2048, high byte first.
    // The driver is bypassed, so currentLSB keeps the value from ina225_init.
    i2c_write_byte(0x80);
    i2c_write_byte(0x05);
    i2c_write_byte(0x08);
    i2c_write_byte(0x00);
    i2c_stop();
}

// Acknowledges every byte of the first write transaction it sees at 0x40
// and none after it: a chip that answers the configuration and then goes.
struct AnswersFirstWriteOnly : sim::LineDevice {
    void on_lines(int sda, int scl, std::int64_t) override
    {
        // Data may change only while the clock is low, so a change with the clock high is a start
        // when the line falls and a stop when it rises.
        if (scl && prev_scl && sda != prev_sda) {
            if (sda == 0) {
                bits = 0;
            } else {
                ++stops;
            }
            pull = false;
        } else if (scl && !prev_scl) {
            // Bits are counted on the rising clock and acted on when it falls.
            ++bits;
        } else if (!scl && prev_scl) {
            if (bits == 8) {
                // After the eighth bit the line is held low through the ninth clock, which is the
                // acknowledge. Once a stop has been seen it is left high, so later bytes go
                // unanswered. The address itself is not checked.
                pull = stops == 0;
            } else if (bits == 9) {
                pull = false;
                bits = 0;
            }
        }
        prev_sda = sda;
        prev_scl = scl;
    }
    bool pulls_sda_low() const override { return pull; }

    bool pull = false;
    int bits = 0;
    int stops = 0;
    // Both lines idle high, so the first fall of the data line is seen as a start.
    int prev_sda = 1;
    int prev_scl = 1;
};

TEST_F(Ina226Test, InitWritesConfigurationThenCalibration)
{
    I2cSniffer sniffer;
    sim::AttachedLineDevice hold(sniffer);
    EXPECT_EQ(ina225_init(), 0);
    // The calibration 0x0D1B is 3355, the factor that the current test below works with.
    EXPECT_EQ(sniffer.transactions(), (std::vector<std::string>{"S 80+ 00+ 41+ 27+ P", "S 80+ 05+ 0D+ 1B+ P"}));
    // The first check pins the exact float expression, the second its numeric value.
    EXPECT_EQ(currentLSB.load(), 5.0f / 32767.0f);
    EXPECT_FLOAT_EQ(currentLSB.load(), 0.000152592547f);
    EXPECT_EQ(waits(sim::take_calls()), 2 * 114);
}

TEST_F(Ina226Test, BusVoltageReading)
{
    ASSERT_EQ(ina225_init(), 0);
    // One count is 1.25 mV: 12 V gives 9600, or 0x2580. 40.96 V would be 32768, one more than the
    // register can hold, so it stops at 0x7FFF.
    const struct {
        double volts;
        const char* bus;
        float reading;
    } cases[] = {
        {12.0, "S 80+ 02+ S 81+ 25+ 80- P", 12.00f},  // 9600
        {0.0, "S 80+ 02+ S 81+ 00+ 00- P", 0.0f},
        {10.7, "S 80+ 02+ S 81+ 21+ 70- P", 8560 * 0.00125f},
        {40.96, "S 80+ 02+ S 81+ 7F+ FF- P", 32767 * 0.00125f},  // full scale
    };
    for (const auto& c : cases) {
        sim::set_sensors(inputs(c.volts, 0.5));
        I2cSniffer sniffer;
        sim::AttachedLineDevice hold(sniffer);
        // Drops the calls made so far, so that the wait total is for this read alone.
        sim::take_calls();
        EXPECT_EQ(ina226_readbusvoltage(), c.reading) << c.volts;
        EXPECT_EQ(sniffer.transactions(), (std::vector<std::string>{c.bus}));
        EXPECT_EQ(waits(sim::take_calls()), 128);  // one register read
    }
}

TEST_F(Ina226Test, CurrentReadingIsTheNegatedRegisterTimesCurrentLsb)
{
    ASSERT_EQ(ina225_init(), 0);
    // As set up: 0.5 A is -2000 x 3355 / 2048 = -3276 in the register.
    EXPECT_EQ(ina226_readcurrent(), 3276 * currentLSB.load());
    EXPECT_NEAR(ina226_readcurrent(), 0.5, 0.0005);

    // Has to follow ina225_init, which writes its own calibration.
    write_unit_calibration();
    // With equal registers 0.25 A is -1000, or 0xFC18. The 9 A inputs run into the limits of the
    // register: -32768 negated is 32768, which does not fit 16 signed bits, so the negation must
    // be done in a wider type.
    const struct {
        double amperes;
        const char* bus;
        float reading;
    } cases[] = {
        {0.25, "S 80+ 04+ S 81+ FC+ 18- P", 1000 * currentLSB.load()},    // -1000
        {-0.25, "S 80+ 04+ S 81+ 03+ E8- P", -1000 * currentLSB.load()},  // +1000
        {0.0, "S 80+ 04+ S 81+ 00+ 00- P", 0.0f},
        {-9.0, "S 80+ 04+ S 81+ 7F+ FF- P", -32767 * currentLSB.load()},
        {9.0, "S 80+ 04+ S 81+ 80+ 00- P", 32768 * currentLSB.load()},
    };
    for (const auto& c : cases) {
        sim::set_sensors(inputs(12.0, c.amperes));
        I2cSniffer sniffer;
        sim::AttachedLineDevice hold(sniffer);
        EXPECT_EQ(ina226_readcurrent(), c.reading) << c.amperes;
        EXPECT_EQ(sniffer.transactions(), (std::vector<std::string>{c.bus}));
    }
    sim::set_sensors(inputs(12.0, 0.25));
    // Not 0.25, because the chip's calibration no longer matches currentLSB: 1000 counts of 5 /
    // 32767 A are 0.1526 A.
    EXPECT_NEAR(ina226_readcurrent(), 0.1526, 0.00005);
    sim::set_sensors(inputs(12.0, -0.25));
    EXPECT_NEAR(ina226_readcurrent(), -0.1526, 0.00005);
}

TEST_F(Ina226Test, AbsentChipFailsTheSetUpAndReadsAllOnes)
{
    testsupport::ScratchRoot root;
    // The session is opened before the driver runs so that it sees the warnings. It is declared
    // after root and so ends before it.
    testsupport::LogSession log(root);
    sim::set_sensors(inputs(12.0, 0.5, false));

    EXPECT_EQ(ina225_init(), -1);
    EXPECT_TRUE(log.has("WARN", "INA226初始化失败"));
    // Set-up stops at the first failure and does not go on to the calibration.
    EXPECT_FALSE(log.contains("INA226校准失败"));
    // For these two calls 0 is the result when nothing answers, whereas ina225_init returns 0 on
    // success.
    EXPECT_EQ(ina226_configure(), 0);
    EXPECT_EQ(ina226_calibrate(0.01f, 5.0f), 0);
    // With nobody pulling the line low every bit reads as one, and 0xFFFF as a signed number is
    // -1, times 0.00125 V.
    EXPECT_EQ(ina226_readbusvoltage(), -0.00125f);  // 0xFFFF: at or below 0.5 V
}

TEST_F(Ina226Test, UnansweredCalibrationFailsWithItsOwnResult)
{
    testsupport::ScratchRoot root;
    testsupport::LogSession log(root);
    sim::set_sensors(inputs(12.0, 0.5, false));
    AnswersFirstWriteOnly chip;
    sim::AttachedLineDevice hold(chip);

    // The configuration is acknowledged and the calibration is not, which gives -2 instead of the
    // -1 of an absent chip.
    EXPECT_EQ(ina225_init(), -2);
    EXPECT_TRUE(log.has("WARN", "INA226校准失败"));
    EXPECT_FALSE(log.contains("INA226初始化失败"));
}

}  // namespace
