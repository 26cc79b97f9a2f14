/*
 * Checks, on a simulated board, how a model number is turned into stop, drive and close
 * operations, and how the idle ticker uses the stop. The tests that look at writes set up a model
 * with start_model, make their calls and compare what take_calls returns with a fixed list. A take
 * also empties the call log, so writes made in preparation must be taken before the step under
 * test. The direction memory and the idle count are process globals, so the tests that raise them
 * set them back to 0.
 */
#include "control/devcontrol_common.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "control/board_calls.h"
#include "control/device_init.h"
#include "control/ptz0401_control.h"
#include "control/tank0202_control.h"
#include "control/tank_common.h"
#include "core/pthread_open.h"
#include "sim_board.h"
#include "support/scratch.h"

namespace {

using controltest::Calls;
using controltest::take_calls;

// The order of the pins is the order of the expected writes, since Calls are compared element by
// element.
Calls digital_low(std::initializer_list<int> pins)
{
    Calls calls;
    for (int pin : pins) {
        calls.push_back("digitalWrite " + std::to_string(pin) + " 0");
    }
    return calls;
}

Calls soft_off(std::initializer_list<int> pins)
{
    Calls calls;
    for (int pin : pins) {
        calls.push_back("softPwmWrite " + std::to_string(pin) + " 0");
    }
    return calls;
}

Calls join(Calls a, const Calls &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The car's listed pins without the alarm outputs 16, 20 and 22. It has to be defined before
// k_idle_stop, which copies it while the globals are built in order of definition.
const Calls k_car_resets = digital_low({5, 6, 7, 10, 23, 24, 25, 26, 27});

// The whole idle stop of each model: neutral, then digital resets, then soft-PWM resets.
const std::map<int, Calls> k_idle_stop = {
    {101, join({"pwmWrite 21 75", "pwmWrite 2 75"}, k_car_resets)},
    {102, join({"pwmWrite 21 0", "pwmWrite 2 75"}, k_car_resets)},
    {103, join({"pwmWrite 21 75", "pwmWrite 2 75"}, k_car_resets)},
    {104, join({"pwmWrite 21 75", "pwmWrite 2 75"}, k_car_resets)},
    {202, join(join({"pwmWrite 21 75", "pwmWrite 2 75"}, digital_low({6, 23})), soft_off({5, 7, 24, 26, 27}))},
    {203, join(join({"pwmWrite 21 75", "pwmWrite 2 75"}, digital_low({6, 23})), soft_off({5, 7, 24, 26, 27}))},
    {401, join(join({"pwmWrite 21 59", "pwmWrite 2 59"}, digital_low({5, 6, 7, 10, 23, 24, 25, 26})), soft_off({27}))},
};

// Every model of the model table has a row in both operation tables, in the same
// order, with every operation present; so a model added later cannot lack one.
TEST(DevcontrolTablesTest, EveryModelHasEveryOperation)
{
    // The same index reads all three tables, so a row that is missing or out of order shows up as
    // an id that differs.
    int rows = 0;
    for (; device_configs[rows].id != -1; ++rows) {
        const device_config &model = device_configs[rows];
        SCOPED_TRACE(model.name);
        const devcontrol_config &control = devcontrol_config_t[rows];
        const device_didrive_control_config &drive = device_didrive_control_config_t[rows];
        EXPECT_EQ(control.id, model.id);
        EXPECT_EQ(drive.id, model.id);
        // the idle stop's neutral is the start-up neutral
        EXPECT_EQ(control.stop, model.middle);
        EXPECT_EQ(control.pin_default, &pin_all_default);
        EXPECT_EQ(control.pwm_default, &pwm_all_default);
        EXPECT_NE(drive.change, nullptr);
        const bool tank = model.id == 202 || model.id == 203;
        EXPECT_EQ(control.close, tank ? &tank_thread_close : nullptr);
    }
    EXPECT_EQ(devcontrol_config_t[rows].id, -1);
    EXPECT_EQ(device_didrive_control_config_t[rows].id, -1);
    // The size includes the end row, so no row may stand behind it, where a search that stops at
    // -1 would not see it.
    EXPECT_EQ(std::size(devcontrol_config_t), static_cast<std::size_t>(rows + 1));
    EXPECT_EQ(std::size(device_didrive_control_config_t), static_cast<std::size_t>(rows + 1));
}

TEST(DeviceStopTest, EveryModelGoesToNeutralAndKeepsTheAlarmOutputs)
{
    for (const devcontrol_config *row = devcontrol_config_t; row->id != -1; ++row) {
        SCOPED_TRACE(row->id);
        auto want = k_idle_stop.find(row->id);
        // A model added to the table without an expected list ends the test here, before want is
        // dereferenced.
        ASSERT_NE(want, k_idle_stop.end()) << "no idle stop expected for model " << row->id;
        controltest::start_model(row->id);
        // The alarm outputs are raised before the stop so that a reset would be seen as a level
        // change as well as an extra call.
        for (int alarm_pin : {16, 20, 22}) {
            pin_value(alarm_pin, 1);
        }
        take_calls();

        device_stop(row->id);
        EXPECT_EQ(take_calls(), want->second);
        // safe to repeat: the ticker calls it every 100 ms while idle
        device_stop(row->id);
        EXPECT_EQ(take_calls(), want->second);
        for (int alarm_pin : {16, 20, 22}) {
            EXPECT_EQ(sim::pin_state(alarm_pin).level, 1) << "pin " << alarm_pin;
        }
    }
}

// A backward command (mode 2) leaves g_modecount_tank0202 at 1, and the stop must not clear it.
TEST(DeviceStopTest, KeepsTheDirectionMemory)
{
    controltest::start_model(202);
    device_valt_t back = {0, 2, 100, 0};
    device_walk_control(202, &back);
    ASSERT_EQ(g_modecount_tank0202, 1);
    device_stop(202);
    EXPECT_EQ(g_modecount_tank0202, 1);
    g_modecount_tank0202 = 0;
}

TEST(DeviceStopTest, TakesNoLockOfItsOwn)
{
    // The ticker holds g_exit_count_mutex around device_stop; a stop that took it
    // would hang the ticker.
    controltest::start_model(101);
    pthread_mutex_lock(&g_exit_count_mutex);
    // The stop runs on a second thread, so one that waited for the mutex shows as a timeout after
    // 10 seconds instead of blocking the test itself.
    auto done = std::async(std::launch::async, [] { device_stop(101); });
    const bool finished = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Unlocked before the checks: a stop that did wait can then finish, and done.wait() below
    // returns.
    pthread_mutex_unlock(&g_exit_count_mutex);
    EXPECT_TRUE(finished);
    done.wait();
    EXPECT_EQ(take_calls(), k_idle_stop.at(101));
}

// What a mode-1 command with val 100 writes on each car and tank: each is
// different, so the dispatch is seen to reach the model's own drive.
const std::map<int, Calls> k_forward_100 = {
    {101, {"pwmWrite 21 68"}},
    {102, {"digitalWrite 26 1", "pwmWrite 21 300"}},
    {103, {"pwmWrite 2 68"}},
    {104, {"pwmWrite 21 66"}},
    {202, {"pwmWrite 2 84"}},
    {203, {"pwmWrite 2 84"}},
};

TEST(DeviceWalkControlTest, RoutesToTheModelsDriveAndIgnoresOtherModes)
{
    testsupport::ScratchRoot root;
    testsupport::LogSession log(root);
    ASSERT_EQ(log.init_result(), 0);
    for (const device_didrive_control_config *row = device_didrive_control_config_t; row->id != -1; ++row) {
        SCOPED_TRACE(row->id);
        controltest::start_model(row->id);
        // These modes lie outside the drive commands 1 to 4, so a drive must write nothing, even
        // with val 100 and a first field of 3.
        for (std::uint8_t mode : {0, 5, 6, 255}) {
            device_valt_t other = {3, mode, 100, 0};
            device_walk_control(row->id, &other);
            EXPECT_EQ(take_calls(), Calls{}) << "mode " << int(mode);
        }
        device_valt_t forward = {0, 1, 100, 0};
        if (row->id == 401) {
            // the head tilts up by one step from wherever it stands; at the top it stays
            for (int i = 0; i < 10; ++i) {
                PTZ_pwm_up();
            }
            take_calls();
            device_walk_control(row->id, &forward);
            EXPECT_EQ(take_calls(), Calls{"pwmWrite 21 67"});
            continue;
        }
        auto want = k_forward_100.find(row->id);
        ASSERT_NE(want, k_forward_100.end()) << "no drive expected for model " << row->id;
        device_walk_control(row->id, &forward);
        EXPECT_EQ(take_calls(), want->second);
    }
    EXPECT_FALSE(log.contains("not found"));
}

// Three lookups fail on 0. The fourth asks for -1, an id the end row does hold, so a lookup that
// compared ids before checking for the end would take that row as a model.
TEST(DeviceLookupTest, UnknownModelLogsEachLookupAndChangesNothing)
{
    testsupport::ScratchRoot root;
    testsupport::LogSession log(root);
    ASSERT_EQ(log.init_result(), 0);
    controltest::start_model(105);  // no row: the model stays 0
    ASSERT_EQ(g_device_type, 0);

    device_valt_t forward = {0, 1, 100, 0};
    device_walk_control(g_device_type, &forward);
    device_stop(g_device_type);
    device_end_close(g_device_type);
    device_stop(-1);  // the end row is no model

    EXPECT_EQ(take_calls(), Calls{});
    EXPECT_TRUE(log.has("ERROR", "Error: Device control ID 0 not found!"));
    EXPECT_TRUE(log.has("ERROR", "Error: Device stop ID 0 not found!"));
    // The two spaces before ID are part of the logged text.
    EXPECT_TRUE(log.has("ERROR", "Error: Device close  ID 0 not found!"));
    EXPECT_TRUE(log.has("ERROR", "Error: Device stop ID -1 not found!"));
}

TEST(DeviceEndCloseTest, EveryModelClosesWithoutOutputOrLog)
{
    testsupport::ScratchRoot root;
    testsupport::LogSession log(root);
    ASSERT_EQ(log.init_result(), 0);
    for (const devcontrol_config *row = devcontrol_config_t; row->id != -1; ++row) {
        SCOPED_TRACE(row->id);
        controltest::start_model(row->id);
        // Taken after start_model, so log records of the set-up are not counted.
        controltest::LogMark mark(log);
        device_end_close(row->id);
        EXPECT_EQ(take_calls(), Calls{});
        EXPECT_EQ(mark.since(), std::vector<std::string>{});
    }
}

// Starting from 0, four ticks pass without a write and the fifth stops. The count then stands at 6
// and stays there, so a long idle time does not run it up.
TEST(IdleTickerTest, FifthTickStopsTheModelAndEveryLaterTickAgain)
{
    controltest::start_model(102);
    g_devcontrol_exit_count = 0;
    for (int tick = 1; tick <= 4; ++tick) {
        thread_exit_time_tick();
        EXPECT_EQ(take_calls(), Calls{}) << "tick " << tick;
    }
    thread_exit_time_tick();
    EXPECT_EQ(take_calls(), k_idle_stop.at(102));
    EXPECT_EQ(g_devcontrol_exit_count.load(), 6);
    thread_exit_time_tick();
    EXPECT_EQ(take_calls(), k_idle_stop.at(102));
    EXPECT_EQ(g_devcontrol_exit_count.load(), 6);
    g_devcontrol_exit_count = 0;
}

TEST(IdleTickerTest, StopsWhileHoldingTheIdleCountLock)
{
    controltest::start_model(101);
    // One tick short of the stop, so a single call is enough.
    g_devcontrol_exit_count = 4;
    pthread_mutex_lock(&g_exit_count_mutex);
    std::thread ticker(thread_exit_time_tick);
    // While the lock is held here the ticker cannot have stopped anything yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(take_calls(), Calls{});
    pthread_mutex_unlock(&g_exit_count_mutex);
    // The join makes sure the ticker has finished before its writes and the count are read.
    ticker.join();
    EXPECT_EQ(take_calls(), k_idle_stop.at(101));
    EXPECT_EQ(g_devcontrol_exit_count.load(), 6);
    g_devcontrol_exit_count = 0;
}

TEST(IdleTickerTest, UnknownModelLogsTheStopLookupOnEveryIdleTick)
{
    testsupport::ScratchRoot root;
    testsupport::LogSession log(root);
    ASSERT_EQ(log.init_result(), 0);
    controltest::start_model(105);
    g_devcontrol_exit_count = 4;
    // The mark comes after start_model because setting up model 105 logs a lookup error of its
    // own.
    controltest::LogMark mark(log);
    thread_exit_time_tick();
    thread_exit_time_tick();
    EXPECT_EQ(controltest::without_stamps(mark.since()),
              (std::vector<std::string>{"[ERROR] Error: Device stop ID 0 not found!",
                                        "[ERROR] Error: Device stop ID 0 not found!"}));
    EXPECT_EQ(take_calls(), Calls{});
    g_devcontrol_exit_count = 0;
}

}  // namespace
