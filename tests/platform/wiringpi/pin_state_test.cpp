// Per-pin state and the in-memory call log of the simulated board.
#include <softPwm.h>
#include <wiringPi.h>

#include <functional>
#include <thread>

#include "board_fixture.h"

namespace {

using PinStateTest = BoardTest;

// Checks what wiringPi-style calls leave behind on the simulated board: the state of each pin, and
// the log of calls made. The tests act through the wiringPi functions and sim::set_input, then
// read back through sim::pin_state, digitalRead and the log. That state belongs to the board and
// not to a test, so the table-driven test resets it before each case. This helper builds the
// expected state of a driven output, where the pin reads back its own latch and level and
// read_level agree.
sim::PinState output(int level)
{
    sim::PinState s;
    s.mode = OUTPUT;
    s.level = level;
    s.read_level = level;
    return s;
}

// Table-driven: each row holds a sequence of calls, the pin to look at and the state expected
// there. The lambdas only run in the loop at the end, after the reset for their row.
TEST_F(PinStateTest, SequencesOfCallsLeaveThePinsAsExpected)
{
    struct Case {
        const char* what;
        std::function<void()> calls;
        int pin;
        sim::PinState expected;
    };
    sim::PinState pwm;
    pwm.mode = PWM_OUTPUT;
    pwm.pwm_clock = 480;
    pwm.pwm_range = 1000;
    pwm.pwm_value = 75;
    // Built on output(0) because softPwmCreate alone must turn the pin into an output with a low
    // latch; the rows using it never call pinMode.
    sim::PinState soft = output(0);
    soft.soft_pwm = true;
    soft.soft_pwm_range = 100;
    soft.soft_pwm_value = 50;
    // Values outside 0 to the range are clamped: with a range of 100, a write of 150 and an
    // initial value of 120 both end as 100, and -5 ends as 0.
    sim::PinState soft_full = soft;
    soft_full.soft_pwm_value = 100;
    sim::PinState soft_zero = soft;
    soft_zero.soft_pwm_value = 0;
    // read_level stays 0: the latch holds 1, but an input reads the outside level and nothing
    // drives it.
    sim::PinState latch_only;  // written while still an input
    latch_only.level = 1;
    // Setting a range must not change the mode, so mode keeps its default here.
    sim::PinState range_only;
    range_only.pwm_range = 1024;

    const Case cases[] = {
        {"output high", [] { pinMode(16, OUTPUT); digitalWrite(16, HIGH); }, 16, output(1)},
        {"last write wins", [] { pinMode(16, OUTPUT); digitalWrite(16, 1); digitalWrite(16, 0); }, 16, output(0)},
        {"any non-zero level is high", [] { pinMode(16, OUTPUT); digitalWrite(16, 7); }, 16, output(1)},
        {"latch of an input", [] { digitalWrite(16, 1); }, 16, latch_only},
        {"hardware pwm", [] { pinMode(21, PWM_OUTPUT); pwmSetClock(21, 480); pwmSetRange(21, 1000);
                              pwmWrite(21, 30); pwmWrite(21, 75); }, 21, pwm},
        {"pwm settings are per pin", [] { pinMode(21, PWM_OUTPUT); pwmSetClock(21, 480); pwmSetRange(21, 1000);
                                          pwmWrite(21, 75); pwmSetRange(2, 1024); }, 21, pwm},
        {"the other pwm pin", [] { pwmSetRange(21, 1000); pwmSetRange(2, 1024); }, 2, range_only},
        {"soft pwm", [] { softPwmCreate(27, 0, 100); softPwmWrite(27, 50); }, 27, soft},
        {"soft pwm above range", [] { softPwmCreate(27, 0, 100); softPwmWrite(27, 150); }, 27, soft_full},
        {"soft pwm below zero", [] { softPwmCreate(27, 0, 100); softPwmWrite(27, -5); }, 27, soft_zero},
        {"soft pwm initial value kept in range", [] { softPwmCreate(27, 120, 100); }, 27, soft_full},
        {"soft pwm write without create", [] { softPwmWrite(27, 50); }, 27, sim::PinState{}},
    };
    for (const Case& c : cases) {
        // Without this, pins 16, 21 and 27 would carry mode, latch and PWM settings from one row
        // into the next.
        sim::reset();
        c.calls();
        EXPECT_EQ(sim::pin_state(c.pin), c.expected) << c.what;
    }
}

TEST_F(PinStateTest, ResetReturnsEveryPinToPowerOn)
{
    // Moves each pin away from its defaults in several ways, so a field the reset forgot would
    // show up below.
    for (int pin = 0; pin < sim::k_pin_count; ++pin) {
        pinMode(pin, OUTPUT);
        digitalWrite(pin, HIGH);
        pwmSetClock(pin, 480);
        pwmSetRange(pin, 1000);
        pwmWrite(pin, 75);
        softPwmCreate(pin, 10, 100);
        sim::set_input(pin, 1);
    }
    sim::reset();
    sim::PinState released_line;  // the pull-ups hold both I2C lines high
    released_line.read_level = 1;
    for (int pin = 0; pin < sim::k_pin_count; ++pin) {
        const bool line = pin == sim::k_sda_pin || pin == sim::k_scl_pin;
        EXPECT_EQ(sim::pin_state(pin), line ? released_line : sim::PinState{}) << "pin " << pin;
    }
    EXPECT_TRUE(sim::calls().empty());
}

TEST_F(PinStateTest, PinsOutsideTheBoardAreIgnored)
{
    // One pin below the valid numbers and two above. Calls on them must neither fail nor spill
    // into a real pin.
    for (int pin : {-1, 64, 1000}) {
        pinMode(pin, OUTPUT);
        digitalWrite(pin, HIGH);
        pwmSetClock(pin, 480);
        pwmSetRange(pin, 1000);
        pwmWrite(pin, 75);
        EXPECT_EQ(softPwmCreate(pin, 0, 100), -1);
        softPwmWrite(pin, 50);
        sim::set_input(pin, 1);
        sim::drive_input(pin, {{1000, 1}});
        EXPECT_EQ(digitalRead(pin), 0);
        EXPECT_EQ(sim::pin_state(pin), sim::PinState{});
    }
    // Starts at 2 because the I2C lines idle high, so their read_level of 1 would not match a
    // default PinState.
    for (int pin = 2; pin < sim::k_pin_count; ++pin) {
        EXPECT_EQ(sim::pin_state(pin), sim::PinState{}) << "pin " << pin;
    }
}

TEST_F(PinStateTest, InputPinReadsOutsideLevelAndOutputReadsItsLatch)
{
    EXPECT_EQ(digitalRead(6), 0);  // nothing drives it
    sim::set_input(6, 1);
    EXPECT_EQ(digitalRead(6), 1);
    EXPECT_EQ(sim::pin_state(6).read_level, 1);

    pinMode(6, OUTPUT);
    digitalWrite(6, LOW);
    EXPECT_EQ(digitalRead(6), 0);
    digitalWrite(6, HIGH);
    // The outside level changes while the pin is an output, so the read still gives the latch, 1.
    // The new level shows only once the pin is an input again.
    sim::set_input(6, 0);
    EXPECT_EQ(digitalRead(6), 1);

    pinMode(6, INPUT);
    EXPECT_EQ(digitalRead(6), 0);
}

TEST_F(PinStateTest, CallLogRecordsEveryCallInOrder)
{
    const std::int64_t before = sim::now_us();
    EXPECT_EQ(wiringPiSetup(), 0);
    pinMode(0, OUTPUT);
    digitalWrite(0, LOW);
    pwmSetRange(21, 1000);
    softPwmCreate(27, 0, 100);
    delayMicroseconds(5);
    delay(1);
    sim::set_input(6, 1);
    for (int i = 0; i < 5; ++i) {
        (void)digitalRead(6);
    }
    sim::set_input(6, 0);
    (void)digitalRead(6);
    (void)digitalRead(0);

    // A copy, taken first because take_calls empties the log. Both ways of reading it must give
    // the same entries.
    const std::vector<sim::Call> seen = sim::calls();
    const std::vector<sim::Call> log = sim::take_calls();
    ASSERT_EQ(seen.size(), log.size());
    EXPECT_TRUE(sim::calls().empty());
    EXPECT_TRUE(sim::take_calls().empty());

    // Ten entries although digitalRead ran seven times: the five equal reads share one. The
    // set_input calls are not logged, being the outside world and not the program.
    const std::vector<std::string> expected = {
        "wiringPiSetup",     "pinMode 0 1", "digitalWrite 0 0", "pwmSetRange 21 1000", "softPwmCreate 27 0 100",
        "delayMicroseconds 5", "delay 1",   "digitalRead 6",    "digitalRead 6",       "digitalRead 0",
    };
    // Must stop the test on a mismatch, since the code below indexes both vectors up to entry 9.
    ASSERT_EQ(log.size(), expected.size());
    std::int64_t previous = before;
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(sim::to_string(log[i]), expected[i]);
        EXPECT_EQ(sim::to_string(seen[i]), expected[i]);
        EXPECT_GE(log[i].t_us, previous) << expected[i];
        previous = log[i].t_us;
    }
    EXPECT_LE(previous, sim::now_us());
    // A run of equal reads is one entry; a new level starts another.
    EXPECT_EQ(log[7].result, 1);
    EXPECT_EQ(log[7].repeat, 5u);
    EXPECT_EQ(log[8].result, 0);
    EXPECT_EQ(log[8].repeat, 1u);
    EXPECT_EQ(log[9].result, 0);  // SDA driven low by the master
    // The delays were logged before they waited (stamps are whole microseconds,
    // so a 5 us wait can show as 4 between two truncated stamps).
    EXPECT_GE(log[6].t_us - log[5].t_us, 4);
}

// Each thread has a pin of its own, 30 to 35, where the final state is predictable, and all of
// them write pin 21, where only the set of possible results is known.
TEST_F(PinStateTest, CallsFromManyThreadsKeepTheLastWrite)
{
    constexpr int k_threads = 6;
    constexpr int k_rounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([t] {
            const int own = 30 + t;
            pinMode(own, OUTPUT);
            softPwmCreate(own, 0, 100);
            for (int i = 0; i < k_rounds; ++i) {
                // Stays within 0 to 100, the range given to softPwmCreate, so clamping never
                // alters the value checked later.
                softPwmWrite(own, i % 101);
                pwmWrite(21, t * k_rounds + i);  // one pin shared by all
                digitalWrite(own, i & 1);
                (void)digitalRead(own);
                (void)sim::pin_state(21);
            }
        });
    }
    // Joined before any check, so the final states are read with no writer left running.
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < k_threads; ++t) {
        const sim::PinState s = sim::pin_state(30 + t);
        // The last round is i = 1999, which leaves 1999 % 101 = 80 as the soft PWM value and 1999
        // & 1 = 1 as the level.
        EXPECT_EQ(s.soft_pwm_value, (k_rounds - 1) % 101);
        EXPECT_EQ(s.level, (k_rounds - 1) & 1);
    }
    // The shared pin holds the last value of one of the threads.
    const int last = sim::pin_state(21).pwm_value;
    // Whichever thread writes last, its final value is t * 2000 + 1999, for example 5999 for t =
    // 2, so the remainder is 1999. Any other remainder means a later write was lost or overwritten
    // by an older one.
    EXPECT_EQ(last % k_rounds, k_rounds - 1) << last;
}

}  // namespace
