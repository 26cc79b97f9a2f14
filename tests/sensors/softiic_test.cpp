// The software I2C master on the simulated board: line levels clock by
// clock, the waits, the acknowledge it samples and the one it gives.
#include <wiringPi.h>

#include "sensor_bus.h"

namespace {

using sensortest::Clock;
using sensortest::clocks;
using sensortest::waits;

// The latch value here is arbitrary, since Clock's comparison ignores it for a released line.
constexpr Clock k_released{0, 0};
constexpr Clock drive(int level) { return {1, level}; }

// Turns each logged call into its name and arguments, so that a whole sequence can be compared,
// and printed on a mismatch, as plain strings.
std::vector<std::string> as_text(const std::vector<sim::Call>& calls)
{
    std::vector<std::string> out;
    for (const sim::Call& c : calls) {
        out.push_back(sim::to_string(c));
    }
    return out;
}

using SoftiicTest = sensortest::SensorBusTest;

TEST_F(SoftiicTest, InitLeavesBothLinesHighOutputs)
{
    // Both values are checked: the level the master set and the one read back from the line.
    for (int pin : {sda_pin, scl_pin}) {
        const sim::PinState s = sim::pin_state(pin);
        EXPECT_EQ(s.mode, OUTPUT) << pin;
        EXPECT_EQ(s.level, 1) << pin;
        EXPECT_EQ(s.read_level, 1) << pin;
    }
}

TEST_F(SoftiicTest, StartAndStopSequences)
{
    i2c_start();
    const std::vector<sim::Call> start = sim::take_calls();
    // Pin 0 is SDA and pin 1 is SCL. Both go high first, which lets the same sequence serve as a
    // repeated start; then SDA falls while SCL is high, which is the start condition, and SCL
    // falls last so that data bits can follow.
    EXPECT_EQ(as_text(start),
              (std::vector<std::string>{"pinMode 0 1", "digitalWrite 0 1", "digitalWrite 1 1", "delayMicroseconds 5",
                                        "digitalWrite 0 0", "delayMicroseconds 5", "digitalWrite 1 0",
                                        "delayMicroseconds 5"}));
    EXPECT_EQ(sim::pin_state(scl_pin).read_level, 0);

    i2c_stop();
    // SDA is pulled low together with a low SCL, then SCL rises and SDA rises after it. That rise
    // of SDA under a high SCL is the stop condition, and it leaves both lines idle high.
    EXPECT_EQ(as_text(sim::take_calls()),
              (std::vector<std::string>{"pinMode 0 1", "digitalWrite 0 0", "digitalWrite 1 0", "delayMicroseconds 5",
                                        "digitalWrite 1 1", "delayMicroseconds 5", "digitalWrite 0 1",
                                        "delayMicroseconds 5"}));
    for (int pin : {sda_pin, scl_pin}) {
        EXPECT_EQ(sim::pin_state(pin).mode, OUTPUT);
        EXPECT_EQ(sim::pin_state(pin).read_level, 1);
    }
}

TEST_F(SoftiicTest, WrittenByteGoesOutMsbFirstThenSdaIsReleasedForTheNinthClock)
{
    i2c_start();
    // Drops the calls of the start condition, so the log holds the byte alone.
    sim::take_calls();
    EXPECT_EQ(i2c_write_byte(0xA5), 0);  // nobody at 0x52
    const std::vector<sim::Call> calls = sim::take_calls();
    // 0xA5 is 10100101 in binary, which gives the eight driven levels in order. The replay begins
    // from an output at 0 because i2c_start() left SDA driven low.
    EXPECT_EQ(clocks(calls, OUTPUT, 0), (std::vector<Clock>{drive(1), drive(0), drive(1), drive(0), drive(0), drive(1),
                                                            drive(0), drive(1), k_released}));
    // Nine clocks of three waits each: 9 * 3 = 27.
    EXPECT_EQ(waits(calls), 27);
    EXPECT_EQ(sim::pin_state(sda_pin).mode, OUTPUT);
    EXPECT_EQ(sim::pin_state(scl_pin).level, 0);
    i2c_stop();
}

TEST_F(SoftiicTest, WriteReportsTheAcknowledgeWithoutChangingItsSequence)
{
    // An address byte is the 7-bit address shifted left by one, with the read flag in bit 0: 0x40
    // becomes 0x80, 0x41 becomes 0x82. Sent unshifted, 0x40 addresses 0x20, where nothing answers.
    const struct {
        std::uint8_t address_byte;
        bool ina226_present;
        std::uint8_t acked;
    } cases[] = {
        {0x80, true, 1},   // INA226
        {0x90, true, 1},   // ADS1115
        {0x82, true, 0},   // nobody at 0x41
        {0x40, true, 0},   // the 7-bit address unshifted
        {0x80, false, 0},  // INA226 absent
    };
    // Filled by the first 0x80 case, with the chip present, and compared with the last one, where
    // it is absent.
    std::vector<std::string> acked_sequence;
    for (const auto& c : cases) {
        sim::SensorValues v;
        v.ina226_present = c.ina226_present;
        sim::set_sensors(v);
        i2c_start();
        sim::take_calls();
        EXPECT_EQ(i2c_write_byte(c.address_byte), c.acked) << int(c.address_byte);
        std::vector<std::string> sequence = as_text(sim::take_calls());
        i2c_stop();
        if (c.address_byte == 0x80) {
            // The same calls and waits whether answered or not (the read's level aside).
            for (std::string& line : sequence) {
                // Entries for reading the line are reduced to one fixed text, so the comparison
                // covers the order of calls and waits and not what was read.
                if (line.rfind("digitalRead", 0) == 0) {
                    line = "digitalRead 0";
                }
            }
            if (acked_sequence.empty()) {
                acked_sequence = sequence;
            } else {
                EXPECT_EQ(sequence, acked_sequence);
            }
        }
    }
}

// Every call and wait of a byte, in order: the read of the acknowledge sits
// in the ninth clock while SCL is high, and nothing else is added.
TEST_F(SoftiicTest, ByteCallsAndWaitsAreExactAndInOrder)
{
    const std::string wait = "delayMicroseconds 5";
    std::vector<std::string> write_calls = {"pinMode 0 1"};
    for (int n = 7; n >= 0; --n) {
        const std::vector<std::string> bit = {"digitalWrite 0 " + std::to_string((0xA5 >> n) & 1), wait,
                                              "digitalWrite 1 1", wait, "digitalWrite 1 0", wait};
        write_calls.insert(write_calls.end(), bit.begin(), bit.end());
    }
    // SCL goes low before SDA becomes an output again. Taking SDA back while SCL is high could
    // change the line in the high phase, which a chip would see as a start or stop.
    const std::vector<std::string> ack_clock = {"pinMode 0 0", wait, "digitalWrite 1 1", wait, "digitalRead 0",
                                                "digitalWrite 1 0", "pinMode 0 1", wait};
    write_calls.insert(write_calls.end(), ack_clock.begin(), ack_clock.end());

    i2c_start();
    sim::take_calls();
    i2c_write_byte(0xA5);
    EXPECT_EQ(as_text(sim::take_calls()), write_calls);
    i2c_stop();

    for (std::uint8_t ack : {1, 0}) {
        std::vector<std::string> read_calls = {"pinMode 0 0"};
        for (int n = 7; n >= 0; --n) {
            // A read bit has two waits where a written one has three: no level has to be set up on
            // SDA before the clock rises.
            const std::vector<std::string> bit = {"digitalWrite 1 1", wait, "digitalRead 0", "digitalWrite 1 0", wait};
            read_calls.insert(read_calls.end(), bit.begin(), bit.end());
        }
        // The acknowledge is active low, so ack 1 drives 0 and ack 0 drives 1. SDA is released
        // again at the end, ready for the chip to drive a following byte.
        const std::vector<std::string> master_ack = {"pinMode 0 1", "digitalWrite 0 " + std::to_string(ack ^ 1), wait,
                                                     "digitalWrite 1 1", wait, "digitalWrite 1 0", wait,
                                                     "pinMode 0 0"};
        read_calls.insert(read_calls.end(), master_ack.begin(), master_ack.end());

        i2c_start();
        // The byte is 0x40 shifted left with the read flag set, so the chip is the one to supply
        // the next byte.
        i2c_write_byte(0x81);
        sim::take_calls();
        i2c_read_byte(ack);
        EXPECT_EQ(as_text(sim::take_calls()), read_calls) << "ack " << int(ack);
        i2c_stop();
    }
}

TEST_F(SoftiicTest, ReadByteAnswersWithTheMastersAcknowledgeLevel)
{
    I2cSniffer sniffer;
    // Declared after the sniffer, so it is destroyed first and the sniffer outlives its attachment
    // to the lines.
    sim::AttachedLineDevice hold(sniffer);
    i2c_start();
    i2c_write_byte(0x80);
    i2c_write_byte(0x02);  // bus voltage: 12.0 V = 0x2580
    // A second start without a stop turns the transfer from writing the register number to reading
    // its value.
    i2c_start();
    i2c_write_byte(0x81);

    // The high byte is acknowledged to ask for another; the low byte is not, which tells the chip
    // that the read is over.
    const struct {
        std::uint8_t ack;
        std::uint8_t value;
    } cases[] = {{1, 0x25}, {0, 0x80}};
    for (const auto& c : cases) {
        sim::take_calls();
        EXPECT_EQ(i2c_read_byte(c.ack), c.value);
        const std::vector<sim::Call> calls = sim::take_calls();
        // Eight clocks with SDA released for the chip, the ninth driven: low = ACK.
        std::vector<Clock> expected(8, k_released);
        expected.push_back(drive(c.ack ? 0 : 1));
        EXPECT_EQ(clocks(calls, INPUT, 1), expected) << "ack " << int(c.ack);
        // Eight bits of two waits and an acknowledge clock of three: 8 * 2 + 3 = 19.
        EXPECT_EQ(waits(calls), 19);
        EXPECT_EQ(sim::pin_state(sda_pin).mode, INPUT);
    }
    i2c_stop();
    // S is a start, P a stop, and + or - after a byte tells whether it was acknowledged. The
    // repeated start stays within one transaction.
    EXPECT_EQ(sniffer.transactions(), (std::vector<std::string>{"S 80+ 02+ S 81+ 25+ 80- P"}));
}

// The register transactions both chip drivers go through: the address byte is
// built from the 7-bit address, the register value travels most significant
// byte first, and a chip that does not answer changes nothing in the sequence.
TEST_F(SoftiicTest, RegisterTransactionsOnTheBus)
{
    // With nobody answering, the released line stays high and both bytes read as FF, so the 16-bit
    // signed result is 0xFFFF, or -1. The + after the first FF is the master's own acknowledge and
    // does not show that a chip is there.
    const struct {
        bool ina226_present;
        std::uint8_t address;
        std::uint8_t acked;
        std::int16_t read;
        const char *written;
        const char *reread;
    } cases[] = {
        {true, 0x40, 1, 0x1234, "S 80+ 05+ 12+ 34+ P", "S 80+ 05+ S 81+ 12+ 34- P"},
        {false, 0x40, 0, -1, "S 80- 05- 12- 34- P", "S 80- 05- S 81- FF+ FF- P"},
        {true, 0x41, 0, -1, "S 82- 05- 12- 34- P", "S 82- 05- S 83- FF+ FF- P"},
    };
    for (const auto& c : cases) {
        sim::SensorValues v;
        v.ina226_present = c.ina226_present;
        sim::set_sensors(v);
        I2cSniffer sniffer;
        sim::AttachedLineDevice hold(sniffer);
        // The write comes first because the read that follows expects to get 0x1234 back from
        // register 0x05.
        EXPECT_EQ(i2c_write_register(c.address, 0x05, 0x1234), c.acked) << int(c.address);
        EXPECT_EQ(i2c_read_register(c.address, 0x05), c.read) << int(c.address);
        EXPECT_EQ(sniffer.transactions(), (std::vector<std::string>{c.written, c.reread})) << int(c.address);
    }
}

}  // namespace
