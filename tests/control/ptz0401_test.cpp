// Pan-tilt head 0401: the angle-to-count conversion, the steps and their limits,
// the printed counts, and the re-centring by the idle stop.
#include "control/ptz0401_control.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "control/board_calls.h"
#include "control/devcontrol_common.h"
#include "support/emulation.h"

namespace {

using controltest::Calls;
using controltest::take_calls;

std::string pwm21(int value) { return "pwmWrite 21 " + std::to_string(value); }
std::string pwm2(int value) { return "pwmWrite 2 " + std::to_string(value); }

TEST(PtzConversionTest, AnglesToCounts)
{
    const std::vector<std::pair<int, int>> angle_count = {
        {30, 36}, {70, 52}, {87, 58}, {90, 59}, {93, 60}, {110, 67}, {150, 82}, {99, 63}, {102, 64},
    };
    for (auto [angle, count] : angle_count) {
        EXPECT_EQ(calculate_duty_cycle(calculate_pulse_width(angle)), count) << "angle " << angle;
    }
    EXPECT_FLOAT_EQ(calculate_pulse_width(90), 1.1666666f);
    EXPECT_EQ(calculate_pulse_width(-5), 0.5f);
    EXPECT_EQ(calculate_pulse_width(0), 0.5f);
    EXPECT_EQ(calculate_pulse_width(300), 2.5f);
    EXPECT_EQ(calculate_pulse_width(270), 2.5f);
    EXPECT_EQ(calculate_duty_cycle(2.5f), 128);
    EXPECT_EQ(calculate_duty_cycle(0.5f), 25);
}

TEST(PtzSetUpTest, DeviceInitSetsUpTheServosAndCentresThem)
{
    sim::reset();
    controltest::forget_model();
    device_init(401);
    Calls calls = take_calls();
    ASSERT_GE(calls.size(), 8u);
    const Calls tail(calls.end() - 8, calls.end());
    EXPECT_EQ(tail, (Calls{"pinMode 21 2", "pinMode 2 2", "pwmSetClock 21 480", "pwmSetRange 21 1024",
                           "pwmSetClock 2 480", "pwmSetRange 2 1024", pwm21(59), pwm2(59)}));
    EXPECT_EQ(calls[calls.size() - 9], "softPwmCreate 27 0 100");
}

// Runs steps and returns what they printed on standard output.
template <typename Steps>
std::string printed_by(Steps steps)
{
    testing::internal::CaptureStdout();
    steps();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Counts written to one pin, in order.
std::vector<int> counts_on(const Calls &calls, int pin)
{
    const std::string prefix = "pwmWrite " + std::to_string(pin) + " ";
    std::vector<int> counts;
    for (const std::string &call : calls) {
        if (call.rfind(prefix, 0) == 0) {
            counts.push_back(std::stoi(call.substr(prefix.size())));
        }
    }
    return counts;
}

std::string as_lines(const std::vector<int> &counts)
{
    std::string text;
    for (int count : counts) {
        text += std::to_string(count) + "\n";
    }
    return text;
}

// The stored angles start at 90 with the process only; these cases run in a
// fresh process of their own (the threadsafe style re-runs this binary; under
// an emulator, which cannot, a fork of ctest's one process per test is as fresh).
class PtzFromStartTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, testsupport::death_test_style()); }
};

// Exits 0 when the steps wrote the counts want on pin and printed want_printed
// (the same counts when not given), else reports on standard error and exits 1.
template <typename Steps>
[[noreturn]] void exit_with_check(Steps steps, int pin, const std::vector<int> &want,
                                  std::vector<int> want_printed = {})
{
    if (want_printed.empty()) {
        want_printed = want;
    }
    controltest::start_model(401);
    const std::string printed = printed_by(steps);
    const std::vector<int> got = counts_on(take_calls(), pin);
    const bool ok = got == want && printed == as_lines(want_printed);
    if (!ok) {
        std::fprintf(stderr, "got %s printed %s\n", as_lines(got).c_str(), printed.c_str());
    }
    std::fflush(stderr);
    std::_Exit(ok ? 0 : 1);
}

TEST_F(PtzFromStartTest, TwentyOneRightStepsEndAt150WritingItTwice)
{
    const std::vector<int> want = {60, 62, 63, 64, 65, 66, 67, 68, 69, 71, 72,
                                   73, 74, 75, 76, 77, 79, 80, 81, 82, 82};
    EXPECT_EXIT(exit_with_check([] { for (int i = 0; i < 21; ++i) PTZ_pwm_right(); }, 2, want),
                testing::ExitedWithCode(0), "");
}

TEST_F(PtzFromStartTest, TwentyOneLeftStepsEndAt30WritingItTwice)
{
    const std::vector<int> want = {58, 57, 56, 55, 54, 52, 51, 50, 49, 48, 47,
                                   46, 44, 43, 42, 41, 40, 39, 38, 36, 36};
    EXPECT_EXIT(exit_with_check([] { for (int i = 0; i < 21; ++i) PTZ_pwm_left(); }, 2, want),
                testing::ExitedWithCode(0), "");
}

TEST_F(PtzFromStartTest, EightUpStepsEndAt110AfterThe108Step)
{
    // 93, 96, 99, 102, 105, 108, then 110 twice
    const std::vector<int> want = {60, 62, 63, 64, 65, 66, 67, 67};
    EXPECT_EXIT(exit_with_check([] { for (int i = 0; i < 8; ++i) PTZ_pwm_up(); }, 21, want),
                testing::ExitedWithCode(0), "");
}

TEST_F(PtzFromStartTest, EightDownStepsEndAt70AfterThe72Step)
{
    // 87, 84, 81, 78, 75, 72, then 70 twice
    const std::vector<int> want = {58, 57, 56, 55, 54, 52, 52, 52};
    EXPECT_EXIT(exit_with_check([] { for (int i = 0; i < 8; ++i) PTZ_pwm_down(); }, 21, want),
                testing::ExitedWithCode(0), "");
}

TEST_F(PtzFromStartTest, AfterARecentreAtTilt99TheNextUpStepGoesTo102)
{
    EXPECT_EXIT(exit_with_check(
                    [] {
                        for (int i = 0; i < 3; ++i) PTZ_pwm_up();  // 99
                        device_stop(401);
                        PTZ_pwm_up();
                    },
                    21, {60, 62, 63, 59, 64}, {60, 62, 63, 64}),
                testing::ExitedWithCode(0), "");
}

// The cases below start from a limit, so they hold whatever earlier tests of this
// process did to the head.
TEST(PtzStepTest, ChangeDispatchesOnModeOnlyWithANonZeroVal)
{
    controltest::start_model(401);
    for (int i = 0; i < 45; ++i) {
        PTZ_pwm_left();
    }
    for (int i = 0; i < 15; ++i) {
        PTZ_pwm_down();
    }
    take_calls();

    struct Case {
        int mode, val;
        Calls calls;
    };
    const std::vector<Case> cases = {
        {4, 1, {pwm2(36)}},    // pan left, held at 30
        {3, 0, {}},
        {5, 1, {}},
        {0, 9, {}},
        {3, 7, {pwm2(38)}},    // pan right to 33
        {2, 200, {pwm21(52)}}, // tilt down, held at 70
        {1, 255, {pwm21(53)}}, // tilt up to 73
        {1, 0, {}},
    };
    for (const Case &c : cases) {
        device_valt_t valt = {0, static_cast<std::uint8_t>(c.mode), static_cast<std::uint8_t>(c.val), 0};
        const std::string printed = printed_by([&] { PTZ_pwm_change(&valt); });
        const Calls calls = take_calls();
        EXPECT_EQ(calls, c.calls) << "mode " << c.mode << " val " << c.val;
        EXPECT_EQ(printed, c.calls.empty() ? "" : c.calls[0].substr(c.calls[0].rfind(' ') + 1) + "\n");
    }
}

TEST(PtzStepTest, IdleStopRecentresButTheNextStepContinuesFromTheStoredAngle)
{
    controltest::start_model(401);
    for (int i = 0; i < 45; ++i) {
        PTZ_pwm_left();  // pan 30
    }
    for (int i = 0; i < 30; ++i) {
        PTZ_pwm_right();  // pan 120
    }
    take_calls();
    device_stop(401);
    const Calls stop = take_calls();
    ASSERT_GE(stop.size(), 2u);
    EXPECT_EQ(stop[0], pwm21(59));
    EXPECT_EQ(stop[1], pwm2(59));
    PTZ_pwm_right();
    EXPECT_EQ(take_calls(), Calls{pwm2(72)});  // 123
}

}  // namespace
