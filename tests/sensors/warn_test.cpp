/*
 * Checks how a voltage reading turns into writes on three alarm pins and into warnings in the log.
 * The thresholds and the buzzer switch are globals that the fixture sets before and restores after
 * a test. Tests clear the call log or place a LogMark, make a reading, then compare the ordered
 * pin writes, the resulting levels and the messages since the mark.
 */
#include "sensors/warn.h"

#include <gtest/gtest.h>
#include <wiringPi.h>

#include <cmath>
#include <string>
#include <vector>

#include "control/board_calls.h"
#include "network/http_request.h"
#include "sim_board.h"
#include "support/scratch.h"

namespace {

using controltest::Calls;
using controltest::LogMark;
using testsupport::LogSession;
using testsupport::ScratchRoot;

// Log records of one level since the mark, message part only.
std::vector<std::string> messages_at(const LogMark &mark, const std::string &level)
{
    std::vector<std::string> out;
    const std::string tag = "[" + level + "] ";
    for (const std::string &line : mark.since()) {
        // The tag includes the brackets and the space after them, so the text following it is the
        // bare message; lines of other levels do not contain it and are skipped.
        const std::size_t at = line.find(tag);
        if (at != std::string::npos) {
            out.push_back(line.substr(at + tag.size()));
        }
    }
    return out;
}

class AlarmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        controltest::start_model(101);
        g_enable_buzzer_value = false;
        g_warn_voltage_value = 10.7;
        g_err_voltage_value = 9.7;
    }
    void TearDown() override
    {
        g_enable_buzzer_value = false;
        g_warn_voltage_value = 10.7;
        g_err_voltage_value = 9.7;
    }
    // All three outputs high, as after a critical reading with the buzzer on.
    static void all_alarm_pins_high()
    {
        for (int pin : {k_alarm_warn_pin, k_alarm_err_pin, k_alarm_buzzer_pin}) {
            digitalWrite(pin, 1);
        }
        // Discards the preparing writes, so the next take returns just what the alarm code did.
        sim::take_calls();
    }
    static std::vector<int> levels()
    {
        return {sim::pin_state(16).level, sim::pin_state(20).level, sim::pin_state(22).level};
    }

    // The log session is built from the root, so the root must be declared first.
    ScratchRoot root;
    LogSession log{root};
};

struct alarm_case {
    const char *name;
    // The reading is single precision and the thresholds are double, so a reading is widened
    // before it is compared, which decides the cases at 10.7 and 9.7.
    float volts;
    bool buzzer;
    double warn;
    double err;
    Calls writes;                  // board calls, in order
    std::vector<int> levels;       // pins 16, 20, 22 afterwards (all started high)
    std::vector<std::string> warnings;
};

// Order counts in these lists, as they are compared call by call. A normal reading clears all
// three pins; a warning raises 16 and clears the other two.
const Calls k_normal = {"digitalWrite 20 0", "digitalWrite 22 0", "digitalWrite 16 0"};
const Calls k_warning = {"digitalWrite 16 1", "digitalWrite 20 0", "digitalWrite 22 0"};
const Calls k_critical = {"digitalWrite 20 1", "digitalWrite 16 1"};
const Calls k_critical_buzzer = {"digitalWrite 20 1", "digitalWrite 22 1", "digitalWrite 16 1"};

TEST_F(AlarmTest, VoltageAgainstThresholds)
{
    // The critical threshold matters only below the warning one. With the two swapped, 10.0 is
    // under the critical 10.7 but not under the warning 9.7, so it is normal, while 9.5 is under
    // both. Not-a-number fails every comparison, so no pin is written and all three stay high.
    const alarm_case cases[] = {
        {"12.0 normal", 12.0f, false, 10.7, 9.7, k_normal, {0, 0, 0}, {}},
        {"10.75 normal", 10.75f, false, 10.7, 9.7, k_normal, {0, 0, 0}, {}},
        // 10.7 in single precision widens to 10.6999998: below the threshold.
        {"10.7 warning", 10.7f, false, 10.7, 9.7, k_warning, {1, 0, 0}, {"电压警告"}},
        {"10.0 warning", 10.0f, false, 10.7, 9.7, k_warning, {1, 0, 0}, {"电压警告"}},
        {"9.75 warning", 9.75f, true, 10.7, 9.7, k_warning, {1, 0, 0}, {"电压警告"}},
        // 9.7 widens to 9.6999998: critical.
        {"9.7 critical", 9.7f, false, 10.7, 9.7, k_critical, {1, 1, 1}, {"换电警告"}},
        // Without the buzzer pin 22 is not written at all: it keeps its level.
        {"9.0 critical", 9.0f, false, 10.7, 9.7, k_critical, {1, 1, 1}, {"换电警告"}},
        {"9.0 critical, buzzer", 9.0f, true, 10.7, 9.7, k_critical_buzzer, {1, 1, 1}, {"换电警告"}},
        // Critical threshold above the warning one: below warning is critical.
        {"swapped 9.5", 9.5f, true, 9.7, 10.7, k_critical_buzzer, {1, 1, 1}, {"换电警告"}},
        {"swapped 10.0", 10.0f, true, 9.7, 10.7, k_normal, {0, 0, 0}, {}},
        {"not a number", std::nanf(""), true, 10.7, 9.7, {}, {1, 1, 1}, {}},
    };
    for (const alarm_case &c : cases) {
        SCOPED_TRACE(c.name);
        g_enable_buzzer_value = c.buzzer;
        g_warn_voltage_value = c.warn;
        g_err_voltage_value = c.err;
        // Starting from high pins makes a missing write visible: a pin that should have been
        // cleared would still read 1.
        all_alarm_pins_high();
        LogMark mark(log);
        alarm_control_open(c.volts);
        EXPECT_EQ(controltest::take_calls(), c.writes);
        EXPECT_EQ(levels(), c.levels);
        EXPECT_EQ(messages_at(mark, "WARN"), c.warnings);
    }
}

// No memory between readings: a normal reading after a critical one without
// the buzzer writes the buzzer low; a second low reading warns again.
TEST_F(AlarmTest, EachReadingStandsAlone)
{
    LogMark mark(log);
    alarm_control_open(9.0f);
    alarm_control_open(9.0f);
    alarm_control_open(12.0f);
    // Two full critical sequences are expected, so the second reading repeats its writes although
    // the pins already have those levels.
    Calls expected = k_critical;
    expected.insert(expected.end(), k_critical.begin(), k_critical.end());
    expected.insert(expected.end(), k_normal.begin(), k_normal.end());
    EXPECT_EQ(controltest::take_calls(), expected);
    EXPECT_EQ(messages_at(mark, "WARN"), (std::vector<std::string>{"换电警告", "换电警告"}));
}

TEST_F(AlarmTest, AlarmControlLogsItsModeThenApplies)
{
    LogMark mark(log);
    alarm_control(10.0f);
    // The writes equal those of alarm_control_open() for a warning, as 10.0 lies between the
    // fixture's 9.7 and 10.7.
    EXPECT_EQ(controltest::take_calls(), k_warning);
    EXPECT_EQ(messages_at(mark, "INFO"), (std::vector<std::string>{"Mode 1: 执行代码A"}));
}

TEST_F(AlarmTest, CloseOnlyLogsAndOtherStatesDoNothing)
{
    // With the buzzer enabled, the absence of writes below cannot be put down to the switch being
    // off.
    g_enable_buzzer_value = true;
    LogMark mark(log);
    EXPECT_EQ(alarm_control_close(9.0f), 0);
    EXPECT_EQ(messages_at(mark, "DEBUG"), (std::vector<std::string>{"未开启警报，读取电压：9.00"}));
    EXPECT_EQ(alarm_highest(2), 2);
    EXPECT_EQ(alarm_low(-1), -1);
    // One take covers the three calls above: closing at a critical 9.00 V and the states 2 and -1,
    // which are returned unchanged, write no pin.
    EXPECT_EQ(controltest::take_calls(), Calls{});

    // State 1 is the one that acts. The two calls together give the same three writes as a
    // critical reading with the buzzer on.
    EXPECT_EQ(alarm_highest(1), 1);
    EXPECT_EQ(alarm_low(1), 1);
    EXPECT_EQ(controltest::take_calls(), (Calls{"digitalWrite 20 1", "digitalWrite 22 1", "digitalWrite 16 1"}));
}

}  // namespace
