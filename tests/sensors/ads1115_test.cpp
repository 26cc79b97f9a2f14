// The ADS1115 driver against the simulated converter: the configuration
// word per channel, the conversion in single precision, and channels that
// do not exist.
#include "sensors/ads1115.h"

#include <climits>
#include <cstring>

#include "sensor_bus.h"

namespace {

using AdsTest = sensortest::SensorBusTest;

TEST_F(AdsTest, EachChannelStartsItsConversionThenWaitsTenMsAndReads)
{
    // The high byte rises by 0x10 with each channel, while the low byte stays the same.
    const char* const words[4] = {"C1+ 83+", "D1+ 83+", "E1+ 83+", "F1+ 83+"};
    for (int channel = 0; channel < 4; ++channel) {
        I2cSniffer sniffer;
        sim::AttachedLineDevice hold(sniffer);
        // Empties the call record, so that the delay counted below belongs to this channel alone.
        sim::take_calls();
        ads1115_read_channel(channel);
        // 90 and 91 are one address with the write and the read bit. Plus marks an acknowledged
        // byte, and the minus on the last byte read ends the transfer.
        EXPECT_EQ(sniffer.transactions(),
                  (std::vector<std::string>{std::string("S 90+ 01+ ") + words[channel] + " P",
                                            "S 90+ 00+ S 91+ 00+ 00- P"}))
            << "channel " << channel;
        int delays = 0;
        for (const sim::Call& c : sim::take_calls()) {
            if (std::strcmp(c.name, "delay") == 0) {
                EXPECT_EQ(c.args[0], 10);
                ++delays;
            }
        }
        EXPECT_EQ(delays, 1);
    }
}

TEST_F(AdsTest, ConversionToVolts)
{
    // The register is a signed 16-bit count of 6.144 / 32768 V. For 4.82 V that is 25706.67,
    // rounded to 25707 or 0x646B. The expected values repeat the float arithmetic, because they
    // are compared exactly.
    const struct {
        int channel;
        double input;
        const char* read;
        float volts;
        double close_to;
    } cases[] = {
        {0, 7.0, "7F+ FF-", 32767 * 6.144f / 32768.0f, 6.1438},  // clamped at full scale
        {1, -7.0, "80+ 00-", -6.144f, -6.144},
        {2, 3.072, "40+ 00-", 3.072f, 3.072},
        {3, 4.82, "64+ 6B-", 25707 * 6.144f / 32768.0f, 4.8200625},
        {0, 0.0, "00+ 00-", 0.0f, 0.0},
    };
    for (const auto& c : cases) {
        sim::SensorValues v;
        v.adc[c.channel] = c.input;
        sim::set_sensors(v);
        I2cSniffer sniffer;
        sim::AttachedLineDevice hold(sniffer);
        const float volts = ads1115_read_channel(c.channel);
        EXPECT_EQ(volts, c.volts) << c.input << " V on channel " << c.channel;
        // The tolerance is well below one count, 0.0001875 V, so a reading one count off fails.
        EXPECT_NEAR(volts, c.close_to, 0.00005);
        // Guards the index below: the first transaction starts the conversion and the second reads
        // it.
        ASSERT_EQ(sniffer.transactions().size(), 2u);
        EXPECT_EQ(sniffer.transactions()[1], std::string("S 90+ 00+ S 91+ ") + c.read + " P");
    }
}

TEST_F(AdsTest, ChannelOutsideZeroToThreeTouchesNothing)
{
    // The nearest values on both sides, then the extremes, where arithmetic on the channel could
    // overflow.
    for (int channel : {4, -1, 100, INT_MIN, INT_MAX}) {
        sim::take_calls();
        EXPECT_EQ(ads1115_read_channel(channel), -1.0f) << channel;
        EXPECT_TRUE(sim::calls().empty()) << channel;
    }
}

}  // namespace
