// Shared by the sensor-bus tests: a board fresh from power-on with the bus
// set up, and the call log read back as the lines' story.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/wiringpi/i2c_sniffer.h"
#include "sensors/INA226.h"
#include "sensors/softiic.h"
#include "sim_board.h"

namespace sensortest {

// SDA as the master had it at one rising edge of SCL.
struct Clock {
    int sda_mode;   // 1 output (driven), 0 input (released)
    int sda_latch;  // the driven level when an output

    // A released line's latch does not reach the wire.
    bool operator==(const Clock& o) const
    {
        return sda_mode == o.sda_mode && (sda_mode == 0 || sda_latch == o.sda_latch);
    }
};

inline void PrintTo(const Clock& c, std::ostream* os)
{
    *os << (c.sda_mode ? (c.sda_latch ? "drive 1" : "drive 0") : "released");
}

// Replays the call log: every SCL rise with SDA's mode and latch then.
// sda_mode/sda_latch give the state before the first call.
inline std::vector<Clock> clocks(const std::vector<sim::Call>& calls, int sda_mode, int sda_latch)
{
    std::vector<Clock> out;
    for (const sim::Call& c : calls) {
        const bool pin_mode = std::strcmp(c.name, "pinMode") == 0;
        const bool write = std::strcmp(c.name, "digitalWrite") == 0;
        if (pin_mode && c.args[0] == sda_pin) {
            sda_mode = static_cast<int>(c.args[1]);
        } else if (write && c.args[0] == sda_pin) {
            sda_latch = static_cast<int>(c.args[1]);
        } else if (write && c.args[0] == scl_pin && c.args[1] == 1) {
            out.push_back({sda_mode, sda_latch});
        }
    }
    return out;
}

// The half-phase waits in the log; other waits count as failures.
inline int waits(const std::vector<sim::Call>& calls)
{
    int n = 0;
    for (const sim::Call& c : calls) {
        if (std::strcmp(c.name, "delayMicroseconds") == 0) {
            EXPECT_EQ(c.args[0], 5);
            ++n;
        }
    }
    return n;
}

class SensorBusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("CAR_SIM_SENSORS");
        sim::reset();
        currentLSB = 0.0f;
        ASSERT_EQ(softiic_init(), 0);
        sim::take_calls();
    }

    void TearDown() override { sim::reset(); }
};

}  // namespace sensortest
