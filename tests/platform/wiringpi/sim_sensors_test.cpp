// The values the simulated chips measure: the CAR_SIM_SENSORS file, read
// again when it changes, and sim::set_sensors.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "chip_fixture.h"

namespace {

std::uint16_t bus_register() { return bitmaster::read_register(0x40, 0x02); }  // 1.25 mV/bit

class SensorFileTest : public ChipTest {
protected:
    void SetUp() override
    {
        ChipTest::SetUp();
        path_ = temp_path("sensors.json");
        setenv("CAR_SIM_SENSORS", path_.c_str(), 1);
    }

    // Writes the file and gives it a modification time of its own, so that
    // each version counts as a change however quickly they follow.
    void write_sensors(const std::string& text)
    {
        {
            std::ofstream out(path_, std::ios::trunc);
            out << text;
        }
        const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + ++version_, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
    }

    std::string path_;
    int version_ = 0;
};

TEST_F(SensorFileTest, MembersAreOptionalAndDefaultWhenMissingOrMistyped)
{
    write_sensors(R"({"bus_voltage": 9.0, "adc": [1.0]})");
    EXPECT_EQ(bus_register(), 7200);
    EXPECT_EQ(bitmaster::read_register(0x40, 0x01), 0xF830);  // current stays 0.5 A
    EXPECT_EQ(bitmaster::run("S 90 01 C1 E3 P"), "S 90+ 01+ C1+ E3+ P");  // AIN0, 860 SPS
    const std::int64_t start = sim::now_us();
    while ((bitmaster::read_register(0x48, 0x01) & 0x8000) == 0 && sim::now_us() - start < 2000000) {
    }
    EXPECT_EQ(bitmaster::read_register(0x48, 0x00), 5333);  // 1.0 V

    write_sensors(R"({"bus_voltage": "9", "current": 0.25, "ina226_present": 0})");
    EXPECT_EQ(bus_register(), 0x2580);                        // not a number: 12.0
    EXPECT_EQ(bitmaster::read_register(0x40, 0x01), 0xFC18);  // and present: not a bool
}

TEST_F(SensorFileTest, ReadAgainWhenItsModificationTimeChanges)
{
    write_sensors(R"({"bus_voltage": 9.0})");
    EXPECT_EQ(bus_register(), 7200);
    write_sensors(R"({"bus_voltage": 8.0})");  // same size: only the time differs
    EXPECT_EQ(bus_register(), 6400);
}

TEST_F(SensorFileTest, MissingOrBrokenFileKeepsTheLastValues)
{
    EXPECT_EQ(bus_register(), 0x2580);  // no file yet: defaults
    write_sensors(R"({"bus_voltage": 9.0})");
    EXPECT_EQ(bus_register(), 7200);
    ASSERT_EQ(std::remove(path_.c_str()), 0);
    EXPECT_EQ(bus_register(), 7200);
    write_sensors(R"({"bus_voltage": 10.)");
    EXPECT_EQ(bus_register(), 7200);
    write_sensors("");
    EXPECT_EQ(bus_register(), 7200);
    write_sensors(R"({"bus_voltage": 10.0})");
    EXPECT_EQ(bus_register(), 8000);
}

TEST_F(SensorFileTest, ChipsMarkedAbsentStopAnswering)
{
    write_sensors(R"({"ina226_present": false})");
    EXPECT_EQ(bitmaster::run("S 80 02 P"), "S 80- 02- P");
    EXPECT_EQ(bitmaster::run("S 90 00 P"), "S 90+ 00+ P");
    write_sensors(R"({"ads1115_present": false})");
    EXPECT_EQ(bitmaster::run("S 80 02 P"), "S 80+ 02+ P");
    EXPECT_EQ(bitmaster::run("S 90 00 P"), "S 90- 00- P");
}

TEST_F(SensorFileTest, SetSensorsHoldsUntilTheFileChanges)
{
    write_sensors(R"({"bus_voltage": 9.0})");
    EXPECT_EQ(bus_register(), 7200);
    sim::SensorValues v;
    v.bus_voltage = 11.0;
    sim::set_sensors(v);
    EXPECT_EQ(bus_register(), 8800);
    EXPECT_EQ(bus_register(), 8800);
    write_sensors(R"({"bus_voltage": 9.5})");
    EXPECT_EQ(bus_register(), 7600);
}

TEST_F(SensorFileTest, ResetReturnsToTheDefaultsAndReadsTheFileAgain)
{
    write_sensors(R"({"bus_voltage": 9.0})");
    sim::SensorValues v;
    v.bus_voltage = 11.0;
    sim::set_sensors(v);
    EXPECT_EQ(bus_register(), 8800);
    sim::reset();
    bitmaster::init();
    EXPECT_EQ(bus_register(), 7200);  // the unchanged file counts again

    unsetenv("CAR_SIM_SENSORS");
    sim::set_sensors(v);
    sim::reset();
    bitmaster::init();
    EXPECT_EQ(bus_register(), 0x2580);
}

}  // namespace
