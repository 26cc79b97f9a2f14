// The two I2C lines of the simulated board: open-drain levels and the seam
// where chip models attach.
#include <wiringPi.h>

#include <cstdint>

#include "board_fixture.h"

namespace {

constexpr int k_sda = sim::k_sda_pin;
constexpr int k_scl = sim::k_scl_pin;

// Pulls SDA low while told to; remembers the levels it was last shown.
struct PullDevice : sim::LineDevice {
    void on_lines(int sda, int scl, std::int64_t) override
    {
        seen_sda = sda;
        seen_scl = scl;
        ++changes;
    }
    bool pulls_sda_low() const override { return pull; }

    bool pull = false;
    int seen_sda = -1;
    int seen_scl = -1;
    int changes = 0;
};

// A one-byte I2C target at 7-bit address 0x50: acknowledges its address and
// every written byte, and answers reads with `out`. It changes SDA only
// while SCL is low and samples on the rising edge of SCL, as a chip does.
struct TinyTarget : sim::LineDevice {
    enum class Phase { idle, receive, ack, send, master_ack };

    void on_lines(int sda, int scl, std::int64_t) override
    {
        if (scl && prev_scl && sda != prev_sda) {
            if (!sda) {  // start or repeated start
                ++starts;
                phase = Phase::receive;
                bits = 0;
                shift = 0;
                first_byte = true;
            } else {     // stop
                ++stops;
                phase = Phase::idle;
            }
            pull = false;
        } else if (scl && !prev_scl) {
            if (phase == Phase::receive) {
                shift = static_cast<std::uint8_t>((shift << 1) | sda);
                ++bits;
            } else if (phase == Phase::master_ack) {
                master_acked = sda == 0;
            }
        } else if (!scl && prev_scl) {
            falling_edge();
        }
        prev_sda = sda;
        prev_scl = scl;
    }

    void falling_edge()
    {
        switch (phase) {
        case Phase::receive:
            if (bits < 8) {
                return;
            }
            received.push_back(shift);
            if (first_byte) {
                first_byte = false;
                if ((shift >> 1) != k_address) {
                    phase = Phase::idle;
                    return;
                }
                reading = (shift & 1) != 0;
            }
            phase = Phase::ack;
            pull = true;
            return;
        case Phase::ack:
            if (reading) {
                start_sending();
            } else {
                pull = false;
                phase = Phase::receive;
                bits = 0;
                shift = 0;
            }
            return;
        case Phase::send:
            if (bits < 8) {
                pull = ((out >> (7 - bits)) & 1) == 0;
                ++bits;
            } else {
                pull = false;
                phase = Phase::master_ack;
            }
            return;
        case Phase::master_ack:
            if (master_acked) {
                start_sending();
            } else {
                pull = false;
                phase = Phase::idle;
            }
            return;
        case Phase::idle:
            return;
        }
    }

    void start_sending()
    {
        phase = Phase::send;
        pull = ((out >> 7) & 1) == 0;
        bits = 1;
    }

    bool pulls_sda_low() const override { return pull; }

    static constexpr int k_address = 0x50;
    std::uint8_t out = 0x3C;
    std::vector<int> received;
    int starts = 0;
    int stops = 0;

    Phase phase = Phase::idle;
    bool pull = false;
    bool first_byte = false;
    bool reading = false;
    bool master_acked = false;
    int bits = 0;
    std::uint8_t shift = 0;
    int prev_sda = 1;
    int prev_scl = 1;
};

// The controller's bus master, step for step: SDA is driven push-pull while
// the master sends and switched to input while the target answers.
void wait() { delayMicroseconds(5); }

void bus_init()
{
    pinMode(k_sda, OUTPUT);
    pinMode(k_scl, OUTPUT);
    digitalWrite(k_sda, 1);
    digitalWrite(k_scl, 1);
}

void bus_start()
{
    pinMode(k_sda, OUTPUT);
    digitalWrite(k_sda, 1);
    digitalWrite(k_scl, 1);
    wait();
    digitalWrite(k_sda, 0);
    wait();
    digitalWrite(k_scl, 0);
    wait();
}

void bus_stop()
{
    pinMode(k_sda, OUTPUT);
    digitalWrite(k_sda, 0);
    digitalWrite(k_scl, 0);
    wait();
    digitalWrite(k_scl, 1);
    wait();
    digitalWrite(k_sda, 1);
    wait();
}

// Returns SDA as sampled while SCL is high in the ninth clock: 0 = ACK.
int bus_write(std::uint8_t value)
{
    pinMode(k_sda, OUTPUT);
    for (int n = 7; n >= 0; --n) {
        digitalWrite(k_sda, (value >> n) & 1);
        wait();
        digitalWrite(k_scl, 1);
        wait();
        digitalWrite(k_scl, 0);
        wait();
    }
    pinMode(k_sda, INPUT);
    wait();
    digitalWrite(k_scl, 1);
    wait();
    const int ack = digitalRead(k_sda);
    digitalWrite(k_scl, 0);
    pinMode(k_sda, OUTPUT);
    wait();
    return ack;
}

std::uint8_t bus_read(int ack)
{
    pinMode(k_sda, INPUT);
    unsigned result = 0;
    for (int n = 7; n >= 0; --n) {
        digitalWrite(k_scl, 1);
        wait();
        result |= static_cast<unsigned>(digitalRead(k_sda)) << n;
        digitalWrite(k_scl, 0);
        wait();
    }
    pinMode(k_sda, OUTPUT);
    digitalWrite(k_sda, ack ^ 1);
    wait();
    digitalWrite(k_scl, 1);
    wait();
    digitalWrite(k_scl, 0);
    wait();
    pinMode(k_sda, INPUT);
    return static_cast<std::uint8_t>(result);
}

using I2cLinesTest = BoardTest;

TEST_F(I2cLinesTest, ReleasedLinesReadHighFromThePullUps)
{
    EXPECT_EQ(digitalRead(k_sda), 1);
    EXPECT_EQ(digitalRead(k_scl), 1);
    digitalWrite(k_sda, 0);  // only the latch: both pins are still inputs
    digitalWrite(k_scl, 0);
    EXPECT_EQ(digitalRead(k_sda), 1);
    EXPECT_EQ(digitalRead(k_scl), 1);
    pinMode(k_scl, OUTPUT);
    EXPECT_EQ(digitalRead(k_scl), 0);
    EXPECT_EQ(sim::pin_state(k_scl).read_level, 0);
}

// The chips drive SDA only while the master has it as an input: a driven line
// carries the master's level, a released one is low when any device pulls.
TEST_F(I2cLinesTest, SdaCarriesTheMastersLevelOrIsLowWhenReleasedAndADevicePulls)
{
    struct Case {
        int mode;
        int latch;
        bool pull_a;
        bool pull_b;
        int sda;
    };
    const Case cases[] = {
        {INPUT, 0, false, false, 1},  {INPUT, 1, false, false, 1},  {OUTPUT, 1, false, false, 1},
        {OUTPUT, 0, false, false, 0}, {INPUT, 1, true, false, 0},   {INPUT, 1, false, true, 0},
        {OUTPUT, 1, true, false, 1},  {OUTPUT, 0, true, true, 0},   {INPUT, 0, true, true, 0},
    };
    PullDevice a;
    PullDevice b;
    sim::AttachedLineDevice hold_a(a);
    sim::AttachedLineDevice hold_b(b);
    EXPECT_EQ(a.seen_sda, 1);  // told the levels when attached
    EXPECT_EQ(a.seen_scl, 1);

    for (const Case& c : cases) {
        pinMode(k_sda, c.mode);
        digitalWrite(k_sda, c.latch);
        a.pull = c.pull_a;
        b.pull = c.pull_b;
        const std::string what = "mode " + std::to_string(c.mode) + " latch " + std::to_string(c.latch) +
                                 " pulls " + std::to_string(c.pull_a) + std::to_string(c.pull_b);
        EXPECT_EQ(digitalRead(k_sda), c.sda) << what;
        EXPECT_EQ(sim::pin_state(k_sda).read_level, c.sda) << what;
        // Every device sees the line's level, its own pull included.
        EXPECT_EQ(a.seen_sda, c.sda) << what;
        EXPECT_EQ(b.seen_sda, c.sda) << what;
    }
}

TEST_F(I2cLinesTest, DeviceAcknowledgesWhileTheMasterReleasesSda)
{
    // Attached once the lines idle: switching SDA to output at its power-on
    // latch of 0 is itself a start condition, as on the real pins.
    bus_init();
    TinyTarget target;
    sim::AttachedLineDevice hold(target);

    bus_start();
    EXPECT_EQ(bus_write(0xA0), 0);   // its address, writing
    EXPECT_EQ(bus_write(0x07), 0);
    // The target let go after the acknowledge: with SDA released, the line is high.
    pinMode(k_sda, INPUT);
    EXPECT_EQ(digitalRead(k_sda), 1);
    bus_stop();

    EXPECT_EQ(target.starts, 1);
    EXPECT_EQ(target.stops, 1);
    EXPECT_EQ(target.received, (std::vector<int>{0xA0, 0x07}));
    EXPECT_EQ(digitalRead(k_sda), 1);
    EXPECT_EQ(digitalRead(k_scl), 1);
}

TEST_F(I2cLinesTest, OtherAddressOrEmptyBusIsNotAcknowledged)
{
    bus_init();
    TinyTarget target;
    {
        sim::AttachedLineDevice hold(target);
        bus_start();
        EXPECT_EQ(bus_write(0xB0), 1);
        bus_stop();
        EXPECT_EQ(target.received, (std::vector<int>{0xB0}));
    }
    bus_start();
    EXPECT_EQ(bus_write(0xA0), 1);
    EXPECT_EQ(bus_read(0), 0xFF);  // nothing drives the released line
    bus_stop();
    EXPECT_EQ(target.starts, 1);  // detached: saw nothing more
}

TEST_F(I2cLinesTest, DeviceDrivesDataBitsOfARegisterRead)
{
    bus_init();
    TinyTarget target;
    target.out = 0x3C;
    sim::AttachedLineDevice hold(target);

    bus_start();
    EXPECT_EQ(bus_write(0xA0), 0);
    EXPECT_EQ(bus_write(0x02), 0);
    bus_start();  // repeated start, no stop between
    EXPECT_EQ(bus_write(0xA1), 0);
    EXPECT_EQ(bus_read(1), 0x3C);
    EXPECT_EQ(bus_read(0), 0x3C);
    EXPECT_EQ(sim::pin_state(k_sda).mode, INPUT);
    bus_stop();

    EXPECT_EQ(target.starts, 2);
    EXPECT_EQ(target.stops, 1);
    EXPECT_EQ(target.received, (std::vector<int>{0xA0, 0x02, 0xA1}));
    EXPECT_FALSE(target.pull);
}

TEST_F(I2cLinesTest, ResetTakesTestDevicesOffTheLines)
{
    PullDevice device;
    device.pull = true;
    sim::attach_line_device(device);
    EXPECT_EQ(digitalRead(k_sda), 0);

    sim::reset();
    const int changes = device.changes;
    EXPECT_EQ(digitalRead(k_sda), 1);
    pinMode(k_sda, OUTPUT);
    digitalWrite(k_sda, 0);
    EXPECT_EQ(device.changes, changes);
    sim::detach_line_device(device);  // already off: harmless
}

}  // namespace
