// Tank firing on the simulated board: pin commands as the dispatcher hands them
// over, the recoil and neutral hold on pin 2 read from the time-stamped call log,
// the pool made on demand, and the shutdown that ends the stop task.
//
// A stoppable stand-in for the 5 ms counter thread runs the process's own tick
// (thread_time_calculation_tick), so the ticks are real; time bounds are generous
// above (a loaded machine stretches ticks) and tight only below (a tick is never
// shorter than 5 ms).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "control/board_calls.h"
#include "control/devcontrol_common.h"
#include "control/device_init.h"
#include "control/tank0202_control.h"
#include "control/tank_common.h"
#include "core/pthread_open.h"
#include "core/shared_state.h"
#include "sim_board.h"
#include "support/scratch.h"

namespace {

using namespace std::chrono_literals;
using controltest::Calls;

constexpr std::int64_t k_us_per_ms = 1000;

// The 5 ms counter thread of the process, but one that a test can end.
class Ticker {
public:
    Ticker()
        : thread_([this] {
              while (!stop_) {
                  std::this_thread::sleep_for(5ms);
                  thread_time_calculation_tick();
              }
          })
    {
    }
    ~Ticker()
    {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A pin command as the dispatcher runs it: the command record, then the two pin
// writers and the firing control, with the record's pin and value.
void pin_command(std::uint8_t pin, std::uint8_t val)
{
    g_valt = {0, pin, val, 0};
    pin_value(g_valt.mode, g_valt.val);
    pwm_value(g_valt.mode, g_valt.val);
    tank_shot_stop_control(g_device_type, g_valt.mode, g_valt.val);
}

// Firing as at process start (the counter as a long-idle vehicle has it).
void forget_firing()
{
    tank_thread_close();
    g_tank_common_config_t = nullptr;
    shot_device_time_start = 0;
    shot_device_time_end = 0;
    shot_count = 0;
    g_device_delay_count = 5000;
}

// Waits until the counter has reached ticks (it was reset by a fire command).
bool wait_ticks(int ticks)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (g_device_delay_count < ticks) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct Write {
    std::int64_t t_us;
    int value;
};

// pwmWrite calls on pin 2 at or after from_us, oldest first.
std::vector<Write> pin2_writes(const std::vector<sim::Call> &calls, std::int64_t from_us = 0)
{
    std::vector<Write> writes;
    for (const sim::Call &call : calls) {
        if (std::strcmp(call.name, "pwmWrite") == 0 && call.args[0] == 2 && call.t_us >= from_us) {
            writes.push_back({call.t_us, static_cast<int>(call.args[1])});
        }
    }
    return writes;
}

// Stamp of the first call that reads as text, or -1.
std::int64_t stamp_of(const std::vector<sim::Call> &calls, const std::string &text)
{
    for (const sim::Call &call : calls) {
        if (sim::to_string(call) == text) {
            return call.t_us;
        }
    }
    return -1;
}

// The intervals of the "操作耗时: %lld 毫秒" records, in order.
std::vector<long long> logged_intervals(const testsupport::LogSession &log)
{
    const std::string prefix = "[DEBUG] 操作耗时: ";
    std::vector<long long> intervals;
    for (const std::string &line : controltest::without_stamps(log.lines())) {
        if (line.rfind(prefix, 0) == 0) {
            intervals.push_back(std::stoll(line.substr(prefix.size())));
        }
    }
    return intervals;
}

class TankFiringTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(log_.init_result(), 0);
        forget_firing();
        controltest::start_model(202);
    }
    void TearDown() override { tank_thread_close(); }

    testsupport::ScratchRoot root_;
    testsupport::LogSession log_{root_};
    Ticker ticker_;
};

struct QuietCase {
    int model;
    std::uint8_t pin, val;
    Calls board;                     // calls of the whole command
    std::vector<std::string> log;    // records of the whole command
    bool start_stamped;              // the command reached tank_shot_back_stop
};

TEST_F(TankFiringTest, CommandsThatDoNotFireTouchOnlyTheirPin)
{
    const std::vector<QuietCase> cases = {
        {101, 26, 1, {"digitalWrite 26 1"}, {"[DEBUG] pin:26,1", "[ERROR] Error: Device stop ID 101 not found!"}, false},
        {202, 5, 1, {"softPwmWrite 5 35"}, {"[DEBUG] 非27引脚"}, true},
        {203, 26, 0, {"softPwmWrite 26 0"}, {"[DEBUG] pin:26,0", "[DEBUG] 非27引脚"}, true},
        // Pin 27 fires only on a tank.
        {401, 27, 1, {"softPwmWrite 27 50"}, {"[DEBUG] pin:27,50", "[ERROR] Error: Device stop ID 401 not found!"}, false},
    };
    for (const QuietCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "model " << c.model << " pin (" << int(c.pin) << "," << int(c.val) << ")");
        controltest::start_model(c.model);
        shot_device_time_start = 0;
        shot_device_time_end = 1234;
        controltest::LogMark mark(log_);

        pin_command(c.pin, c.val);

        EXPECT_EQ(controltest::take_calls(), c.board);
        EXPECT_EQ(controltest::without_stamps(mark.since()), c.log);
        EXPECT_EQ(shot_device_time_start != 0, c.start_stamped);
        EXPECT_EQ(shot_device_time_end, 1234);
        EXPECT_EQ(shot_count, 0);
        EXPECT_EQ(pool_tank_t, nullptr);
    }
}

TEST_F(TankFiringTest, FirstFireMakesThePoolRecoilsThenHoldsNeutral)
{
    pin_command(27, 1);
    EXPECT_LE(g_device_delay_count, 15);  // restarted: still in the recoil phase
    EXPECT_NE(pool_tank_t, nullptr);
    EXPECT_EQ(shot_count, 1);
    EXPECT_TRUE(log_.has("DEBUG", "线程池打开"));
    // From tick 45 on pin 2 is left alone; ten ticks of margin for a pass that read
    // its count just before a tick.
    ASSERT_TRUE(wait_ticks(55));
    const std::int64_t quiet_from_us = sim::now_us();
    ASSERT_TRUE(wait_ticks(80));

    const std::vector<sim::Call> calls = sim::take_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(sim::to_string(calls.front()), "softPwmWrite 27 50");
    const std::int64_t fire_us = calls.front().t_us;

    // Only recoil values, then only neutral ones: the recoil within ticks 0 to 15.
    const std::vector<Write> writes = pin2_writes(calls);
    std::size_t recoil = 0;
    while (recoil < writes.size() && writes[recoil].value == 68) {
        ++recoil;
    }
    EXPECT_GE(recoil, 1u) << "no recoil";
    ASSERT_GT(writes.size(), recoil) << "no neutral hold";
    for (std::size_t i = recoil; i < writes.size(); ++i) {
        ASSERT_EQ(writes[i].value, 75) << "write " << i;
    }
    EXPECT_LE(writes.front().t_us - fire_us, 75 * k_us_per_ms) << "recoil late";

    // Hold from tick 16 to tick 44: about 80 to 220 ms after the shot, then nothing.
    const std::int64_t hold_from_ms = (writes[recoil].t_us - fire_us) / k_us_per_ms;
    const std::int64_t hold_to_ms = (writes.back().t_us - fire_us) / k_us_per_ms;
    EXPECT_GE(hold_from_ms, 70);
    EXPECT_LE(hold_from_ms, 1000);
    EXPECT_GE(hold_to_ms, 200);
    EXPECT_LE(hold_to_ms, 3000);
    EXPECT_GE(writes.size() - recoil, 2u) << "the hold is written on every pass";
    EXPECT_LT(writes.back().t_us, quiet_from_us) << "pin 2 written after the hold";

    // No pin-27 command before it: the interval is the whole clock.
    const std::vector<long long> intervals = logged_intervals(log_);
    ASSERT_EQ(intervals.size(), 1u);
    EXPECT_GT(intervals[0], 1'600'000'000'000LL);
}

TEST_F(TankFiringTest, StopBeforeTheFirstFireStillLetsItMakeThePool)
{
    pin_command(27, 0);
    EXPECT_EQ(controltest::take_calls(), (Calls{"softPwmWrite 27 0", "pwmWrite 2 75"}));
    EXPECT_EQ(pool_tank_t, nullptr);
    EXPECT_EQ(shot_count, 2);
    EXPECT_FALSE(log_.contains("线程池打开"));

    // Right after the stop: no recoil, but the task runs and holds pin 2.
    pin_command(27, 1);
    EXPECT_NE(pool_tank_t, nullptr);
    EXPECT_EQ(shot_count, 1);
    EXPECT_TRUE(log_.has("DEBUG", "线程池打开"));
    ASSERT_TRUE(wait_ticks(70));

    const std::vector<sim::Call> calls = sim::take_calls();
    const std::int64_t fire_us = stamp_of(calls, "softPwmWrite 27 50");
    ASSERT_GE(fire_us, 0);
    const std::vector<Write> writes = pin2_writes(calls);
    ASSERT_FALSE(writes.empty()) << "no stop task";
    for (const Write &w : writes) {
        EXPECT_EQ(w.value, 75);
    }
    EXPECT_GE(writes.front().t_us - fire_us, 70 * k_us_per_ms);
    EXPECT_TRUE(logged_intervals(log_).empty());
}

TEST_F(TankFiringTest, RecoilOnlyForAFireMoreThan200msAfterTheLastPin27Command)
{
    pin_command(27, 0);
    std::this_thread::sleep_for(250ms);
    const auto first = std::chrono::steady_clock::now();
    pin_command(27, 1);  // 250 ms after the stop: recoil
    std::this_thread::sleep_until(first + 100ms);
    const std::int64_t first_end_ms = shot_device_time_end;
    const std::int64_t second_us = sim::now_us();
    pin_command(27, 1);  // 100 ms after the first: none
    const std::int64_t second_done_us = sim::now_us();
    if (shot_device_time_start - first_end_ms >= 200) {
        GTEST_SKIP() << "the machine delayed the second command past 200 ms";
    }
    ASSERT_TRUE(wait_ticks(70));

    const std::vector<Write> writes = pin2_writes(sim::take_calls());
    int recoil_first = 0;
    for (const Write &w : writes) {
        if (w.value == 68) {
            EXPECT_LT(w.t_us, second_done_us) << "recoil after the second fire command";
            ++recoil_first;
        }
    }
    EXPECT_GE(recoil_first, 1);
    // The second command restarted the count: the hold ends about 220 ms after it.
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().value, 75);
    EXPECT_GE(writes.back().t_us - second_us, 200 * k_us_per_ms);

    const std::vector<long long> intervals = logged_intervals(log_);
    ASSERT_EQ(intervals.size(), 1u);
    EXPECT_GE(intervals[0], 250);
    EXPECT_LT(intervals[0], 20000);
}

TEST_F(TankFiringTest, TheHoldOverridesADriveOnPin2)
{
    pin_command(27, 1);
    ASSERT_TRUE(wait_ticks(20));
    device_valt_t forward = {0, 1, 100, 0};
    tank0202_change(&forward);  // pin 2 to 84 inside the hold
    ASSERT_TRUE(wait_ticks(70));

    const std::vector<Write> writes = pin2_writes(sim::take_calls());
    std::size_t drive = 0;
    while (drive < writes.size() && writes[drive].value != 84) {
        ++drive;
    }
    ASSERT_LT(drive, writes.size());
    ASSERT_GT(writes.size(), drive + 1) << "the drive value stayed";
    EXPECT_EQ(writes.back().value, 75);
}

// A stop signal inside the recoil: once the signal's stop has put pin 2 to neutral,
// the task writes no recoil value over it (the process is about to exit and the
// hardware output would keep it); the neutral hold may still run.
TEST_F(TankFiringTest, NoRecoilWriteAfterAStopSignal)
{
    pin_command(27, 1);  // first fire: recoil
    g_stop_requested = true;
    device_stop(202);
    const std::int64_t stopped_us = sim::now_us();
    ASSERT_TRUE(wait_ticks(70));
    const std::vector<Write> writes = pin2_writes(sim::take_calls(), stopped_us);
    g_stop_requested = false;

    for (const Write &w : writes) {
        EXPECT_EQ(w.value, 75) << "at " << (w.t_us - stopped_us) / k_us_per_ms << " ms after the stop";
    }
}

TEST_F(TankFiringTest, CloseEndsTheTaskWaitingOrRunningAndFiringCanStartAgain)
{
    // Waiting for the next fire command.
    pin_command(27, 1);
    ASSERT_TRUE(wait_ticks(70));
    tank_thread_close();
    EXPECT_EQ(pool_tank_t, nullptr);

    // Running: inside the recoil.
    pin_command(27, 1);
    ASSERT_NE(pool_tank_t, nullptr);
    tank_thread_close();
    const std::int64_t closed_us = sim::now_us();
    EXPECT_EQ(pool_tank_t, nullptr);
    std::this_thread::sleep_for(150ms);  // past tick 16, where a task would write
    EXPECT_TRUE(pin2_writes(sim::take_calls(), closed_us).empty());

    tank_thread_close();  // no pool: nothing
    EXPECT_EQ(controltest::take_calls(), Calls{});

    int opened = 0;
    for (const std::string &line : controltest::without_stamps(log_.lines())) {
        opened += line == "[DEBUG] 线程池打开";
    }
    EXPECT_EQ(opened, 2);
}

}  // namespace
