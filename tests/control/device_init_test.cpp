/*
 * Checks the model table, the set-up that device_init makes from it, and the pin writers that
 * depend on that set-up. The expected rows are written out a second time here, so a change of a
 * pin, range or neutral in the table must be made in both places. Data runs from a table row
 * through device_init into the global pin lists and the simulated board, and the tests read it
 * back from both. Those globals outlive a test, so each set-up first clears the board and the
 * lists.
 */
#include "control/device_init.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/board_calls.h"
#include "network/http_request.h"
#include "sim_board.h"
#include "support/scratch.h"

namespace {

using controltest::Calls;
using controltest::take_calls;

// The lists are in table order, and the tests compare them in that order. The tanks split the same
// pins into digital and soft-PWM ones and leave out 10 and 25; the head uses all twelve, with 27
// as soft PWM.
const std::vector<int> k_car_pins = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27};
const std::vector<int> k_tank_pins = {6, 16, 20, 22, 23};
const std::vector<int> k_tank_soft_pins = {5, 7, 24, 26, 27};
const std::vector<int> k_ptz_pins = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26};

// What each model's row must hold, and what its set-up leaves on pins 21 and 2.
struct ModelRow {
    int id;
    std::string name;
    std::vector<int> pins;
    std::vector<int> soft_pins;
    // Range of both hardware PWM outputs. The neutrals are counts out of it, so 75 of 1000 is a
    // duty of 7.5 percent.
    unsigned pwm_range;
    int neutral_21;
    int neutral_2;
};

// Must keep the order of device_configs, because the table test pairs the rows by index.
const std::vector<ModelRow> k_model_rows = {
    {101, "car0101", k_car_pins, {}, 1000, 75, 75},
    {102, "car0102", k_car_pins, {}, 1000, 0, 75},
    {103, "car0103", k_car_pins, {}, 1000, 75, 75},
    {104, "car0104", k_car_pins, {}, 1000, 75, 75},
    {202, "tank0202", k_tank_pins, k_tank_soft_pins, 1000, 75, 75},
    {203, "tank0203", k_tank_pins, k_tank_soft_pins, 1000, 75, 75},
    {401, "ptz0401", k_ptz_pins, {27}, 1024, 59, 59},
};

std::vector<int> listed(const int *list)
{
    std::vector<int> pins;
    // The slot limit ends the loop for a list without a -1, so nothing past the array is read.
    for (int i = 0; i < k_device_pin_slots && list[i] != -1; ++i) {
        pins.push_back(list[i]);
    }
    return pins;
}

TEST(DeviceConfigsTest, EveryRowHoldsItsModelAndTheTableEndsWithMinusOne)
{
    // One more than the models, for the end row. It is an ASSERT because the loop below indexes
    // device_configs by the number of expected rows.
    ASSERT_EQ(std::size(device_configs), k_model_rows.size() + 1);
    for (std::size_t i = 0; i < k_model_rows.size(); ++i) {
        const device_config &row = device_configs[i];
        const ModelRow &want = k_model_rows[i];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(row.id, want.id);
        EXPECT_EQ(row.device_type, want.id);
        EXPECT_EQ(std::string(row.name), want.name);
        EXPECT_EQ(listed(row.gpiowpi), want.pins);
        EXPECT_EQ(listed(row.gpiopwm), want.soft_pins);
        // the slots behind the -1 hold 0
        for (int s = static_cast<int>(want.pins.size()) + 1; s < k_device_pin_slots; ++s) {
            // For a tank the five pins fill slots 0 to 4 and slot 5 holds the -1, so the check
            // starts at 6.
            EXPECT_EQ(row.gpiowpi[s], 0);
        }
        EXPECT_NE(row.pwm_init, nullptr);
        EXPECT_NE(row.middle, nullptr);
    }
    const device_config &end = device_configs[k_model_rows.size()];
    EXPECT_EQ(end.id, -1);
    EXPECT_EQ(end.device_type, 0);
    EXPECT_EQ(end.pwm_init, nullptr);
}

// Each model set up on a clean board: its pins, its outputs, its neutral.
TEST(DeviceInitTest, EveryModelSetsUpItsListedPinsAndStartsAtNeutral)
{
    for (const device_config *row = device_configs; row->id != -1; ++row) {
        SCOPED_TRACE(row->name);
        const ModelRow *want = nullptr;
        // Searched by id, not by index, so this test does not depend on the row order.
        for (const ModelRow &m : k_model_rows) {
            if (m.id == row->id) {
                want = &m;
            }
        }
        ASSERT_NE(want, nullptr) << "no expectations for model " << row->id;

        sim::reset();
        controltest::forget_model();
        device_init(row->id);
        EXPECT_EQ(g_device_type, want->id);
        EXPECT_EQ(g_gpiocount, static_cast<int>(want->pins.size()));
        EXPECT_EQ(g_gpio_softpwmcount, static_cast<int>(want->soft_pins.size()));
        for (std::size_t i = 0; i < want->pins.size(); ++i) {
            EXPECT_EQ(g_gpiowpi[i], want->pins[i]);
            const sim::PinState pin = sim::pin_state(want->pins[i]);
            EXPECT_EQ(pin.mode, 1) << "pin " << want->pins[i];
            EXPECT_EQ(pin.level, 0) << "pin " << want->pins[i];
        }
        for (std::size_t i = 0; i < want->soft_pins.size(); ++i) {
            EXPECT_EQ(g_gpioPwm[i], want->soft_pins[i]);
            const sim::PinState pin = sim::pin_state(want->soft_pins[i]);
            EXPECT_TRUE(pin.soft_pwm) << "pin " << want->soft_pins[i];
            EXPECT_EQ(pin.soft_pwm_range, 100);
            EXPECT_EQ(pin.soft_pwm_value, 0);
        }
        for (int pwm_pin : {21, 2}) {
            const sim::PinState pin = sim::pin_state(pwm_pin);
            EXPECT_EQ(pin.mode, 2) << "pin " << pwm_pin;
            EXPECT_EQ(pin.pwm_clock, 480);
            EXPECT_EQ(pin.pwm_range, want->pwm_range);
        }
        // The neutral is a result of the set-up too: car 0102 rests at 0 on pin 21, and the head
        // at 59 of 1024 on both pins.
        EXPECT_EQ(sim::pin_state(21).pwm_value, want->neutral_21);
        EXPECT_EQ(sim::pin_state(2).pwm_value, want->neutral_2);
    }
}

TEST(DeviceInitTest, Tank0202MakesItsCallsInOrderAndLogsItsName)
{
    testsupport::ScratchRoot root;
    testsupport::LogSession log(root);
    ASSERT_EQ(log.init_result(), 0);
    sim::reset();
    controltest::forget_model();

    device_init(202);

    // The order counts. Each digital pin becomes an output and is set low before the next one,
    // soft PWM starts at 0, and the hardware PWM pins get mode, clock and range before the
    // neutral, so that the duty is counted against the right range.
    const Calls want = {
        "pinMode 6 1",  "digitalWrite 6 0",  "pinMode 16 1", "digitalWrite 16 0", "pinMode 20 1",
        "digitalWrite 20 0", "pinMode 22 1", "digitalWrite 22 0", "pinMode 23 1", "digitalWrite 23 0",
        "softPwmCreate 5 0 100", "softPwmCreate 7 0 100", "softPwmCreate 24 0 100",
        "softPwmCreate 26 0 100", "softPwmCreate 27 0 100",
        "pinMode 21 2", "pinMode 2 2", "pwmSetClock 21 480", "pwmSetRange 21 1000",
        "pwmSetClock 2 480", "pwmSetRange 2 1000",
        "pwmWrite 21 75", "pwmWrite 2 75",
    };
    EXPECT_EQ(take_calls(), want);
    EXPECT_EQ(g_device_type, 202);
    EXPECT_TRUE(log.has("DEBUG", "tank0202 initialized successfully!"));
}

TEST(DeviceInitTest, UnknownModelIsLoggedAndTouchesNothing)
{
    testsupport::ScratchRoot root;
    testsupport::LogSession log(root);
    ASSERT_EQ(log.init_result(), 0);
    sim::reset();
    controltest::forget_model();

    device_init(105);

    EXPECT_EQ(take_calls(), Calls{});
    // 105 matches no row, so the 0 from forget_model stays.
    EXPECT_EQ(g_device_type, 0);
    EXPECT_TRUE(log.has("ERROR", "Error: Device ID 105 not found!"));
    EXPECT_FALSE(log.contains("initialized successfully"));
}

TEST(DeviceInitTest, GetArrayLengthOnlyTellsWhetherTheListIsEmpty)
{
    // Only the first entry counts: the 5 behind the -1 is not seen, and in the next list a leading
    // 0 is a pin number and not an end.
    const int none[] = {-1, 5};
    const int one[] = {0, -1};
    const int many[] = {5, 6, 7, -1};
    EXPECT_FALSE(get_array_length(none));
    EXPECT_TRUE(get_array_length(one));
    EXPECT_TRUE(get_array_length(many));
}

// One call of pin_value or pwm_value on a model, with the board calls and debug
// records it must make.
struct PinCase {
    int model;
    bool soft;  // pwm_value instead of pin_value
    int pin;
    int val;
    // Put into g_shot_speed_value after the set-up and before the call.
    double shot_speed;
    Calls calls;
    std::vector<std::string> logs;
};

std::string describe(const PinCase &c)
{
    return std::string(c.soft ? "pwm_value" : "pin_value") + "(" + std::to_string(c.pin) + ", " +
           std::to_string(c.val) + ") on " + std::to_string(c.model) + " with speed " +
           std::to_string(c.shot_speed);
}

// On the tanks the on value is fixed: pin 27 gets 50 even at speed 0.29, and pin 5 gets 35 even at
// 0.9. On the head it is the speed times 100 cut to a whole number: 0.29 in double gives
// 28.999999999999996 and so 28. A case without calls is a refused write: a pin of the other kind,
// an unlisted pin or a value other than 0 and 1.
TEST(PinWritersTest, OnlyListedPinsAndValuesZeroOrOneAreWritten)
{
    testsupport::ScratchRoot root;
    testsupport::LogSession log(root);
    ASSERT_EQ(log.init_result(), 0);

    std::vector<PinCase> cases = {
        // digital pins
        {101, false, 26, 1, 0.5, {"digitalWrite 26 1"}, {"[DEBUG] pin:26,1"}},
        {101, false, 26, 0, 0.5, {"digitalWrite 26 0"}, {"[DEBUG] pin:26,0"}},
        {101, false, 16, 2, 0.5, {}, {}},
        {202, false, 26, 1, 0.5, {}, {}},  // soft-PWM pin on the tanks
        {202, false, 6, 1, 0.5, {"digitalWrite 6 1"}, {"[DEBUG] pin:6,1"}},
        {401, false, 27, 1, 0.5, {}, {}},  // soft-PWM pin on the head
        {401, false, 26, 1, 0.5, {"digitalWrite 26 1"}, {"[DEBUG] pin:26,1"}},
        {102, false, 21, 1, 0.5, {}, {}},  // hardware PWM pins are never listed
        // soft-PWM pins
        {202, true, 27, 1, 0.5, {"softPwmWrite 27 50"}, {}},
        {203, true, 27, 1, 0.29, {"softPwmWrite 27 50"}, {}},
        {202, true, 5, 1, 0.5, {"softPwmWrite 5 35"}, {}},
        {203, true, 5, 1, 0.9, {"softPwmWrite 5 35"}, {}},
        {202, true, 5, 0, 0.5, {"softPwmWrite 5 0"}, {"[DEBUG] pin:5,0"}},
        {202, true, 27, 0, 0.5, {"softPwmWrite 27 0"}, {"[DEBUG] pin:27,0"}},
        {202, true, 5, 2, 0.5, {}, {}},
        {202, true, 6, 1, 0.5, {}, {}},  // digital pin on the tanks
        {401, true, 27, 1, 0.5, {"softPwmWrite 27 50"}, {"[DEBUG] pin:27,50"}},
        {401, true, 27, 1, 0.29, {"softPwmWrite 27 28"}, {"[DEBUG] pin:27,28"}},
        {401, true, 27, 0, 0.29, {"softPwmWrite 27 0"}, {"[DEBUG] pin:27,0"}},
        {401, true, 26, 1, 0.5, {}, {}},
        {101, true, 27, 1, 0.5, {}, {}},  // the cars have no soft-PWM pins
        {104, true, 5, 0, 0.5, {}, {}},
    };
    // Pin 0 (the I2C data line) belongs to no model.
    for (const device_config *row = device_configs; row->id != -1; ++row) {
        cases.push_back({row->id, false, 0, 1, 0.5, {}, {}});
        cases.push_back({row->id, true, 0, 1, 0.5, {}, {}});
    }

    for (const PinCase &c : cases) {
        SCOPED_TRACE(describe(c));
        // A fresh set-up for every case keeps one case's levels and pin lists out of the next; the
        // mark follows it so that the set-up's log records are left out.
        controltest::start_model(c.model);
        controltest::LogMark mark(log);
        g_shot_speed_value = c.shot_speed;
        if (c.soft) {
            pwm_value(c.pin, c.val);
        } else {
            pin_value(c.pin, c.val);
        }
        EXPECT_EQ(take_calls(), c.calls);
        EXPECT_EQ(controltest::without_stamps(mark.since()), c.logs);
    }
    g_shot_speed_value = 0.5;
}

TEST(PinWritersTest, ResetsLeaveTheAlarmOutputsAlone)
{
    controltest::start_model(101);
    for (int alarm_pin : {16, 20, 22}) {
        pin_value(alarm_pin, 1);
    }
    take_calls();

    pin_all_default();
    pwm_all_default();  // no soft-PWM pins on a car

    // Nine of the car's twelve pins, in list order; the three missing ones are the alarm outputs
    // raised above.
    EXPECT_EQ(take_calls(), (Calls{"digitalWrite 5 0", "digitalWrite 6 0", "digitalWrite 7 0", "digitalWrite 10 0",
                                   "digitalWrite 23 0", "digitalWrite 24 0", "digitalWrite 25 0", "digitalWrite 26 0",
                                   "digitalWrite 27 0"}));
    for (int alarm_pin : {16, 20, 22}) {
        EXPECT_EQ(sim::pin_state(alarm_pin).level, 1) << "pin " << alarm_pin;
    }
}

}  // namespace
