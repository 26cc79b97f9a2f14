// Cars 0101 and 0102: speed and steering bands, the steering servo, the direction pin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/board_calls.h"
#include "control/car0101_control.h"
#include "control/car0102_control.h"
#include "support/scratch.h"

namespace {

using controltest::Calls;
using controltest::take_calls;

// One speed band with the value each drive writes to pin 21 anywhere in it.
struct SpeedBand {
    int low, high;
    int forward_101, backward_101, forward_102, backward_102;
};

// The rows run from 0 to 200 without a gap, so checking both ends of each one catches a limit that
// moves by one. On car 0102 the forward value falls as val rises, from 1000 in the first band to 0
// in the last, while the backward value climbs from 0 to 600. The 1000 holds for val 49 but not
// for val 0, which the test treats apart.
const std::vector<SpeedBand> k_speed_bands = {
    {0, 49, 75, 75, 1000, 0},       {50, 55, 71, 76, 450, 300},     {56, 60, 70, 77, 450, 300},
    {61, 65, 70, 77, 400, 300},     {66, 70, 70, 78, 400, 300},     {71, 75, 69, 78, 350, 300},
    {76, 90, 68, 79, 350, 300},     {91, 100, 68, 80, 300, 300},    {101, 110, 66, 80, 300, 300},
    {111, 120, 65, 81, 250, 325},   {121, 130, 64, 82, 250, 350},   {131, 140, 62, 83, 200, 375},
    {141, 150, 60, 84, 200, 400},   {151, 160, 59, 85, 150, 400},   {161, 170, 58, 86, 100, 425},
    {171, 180, 57, 87, 50, 450},    {181, 190, 56, 88, 50, 475},    {191, 200, 55, 89, 0, 600},
};

std::string pwm21(int value) { return "pwmWrite 21 " + std::to_string(value); }
std::string pwm2(int value) { return "pwmWrite 2 " + std::to_string(value); }

// Runs one command through a model's change function. The val goes through an eight-bit field, so
// it must lie in 0 to 255: 256 would arrive as 0. Mode 1 is forward, 2 backward, 3 left and 4
// right.
void command(void (*change)(device_valt_t *), int mode, int val)
{
    device_valt_t valt = {0, static_cast<std::uint8_t>(mode), static_cast<std::uint8_t>(val), 0};
    change(&valt);
}

// Compares the whole call list and not just the last value, so an extra write, or a direction set
// after the drive value, fails too.
TEST(SteeredCarsTest, SpeedBandEdgesOfBothModels)
{
    testsupport::ScratchRoot root;
    testsupport::LogSession log(root);
    ASSERT_EQ(log.init_result(), 0);
    for (const SpeedBand &band : k_speed_bands) {
        for (int val : {band.low, band.high}) {
            SCOPED_TRACE("val " + std::to_string(val));
            controltest::start_model(101);
            command(car0101_control_change, 1, val);
            EXPECT_EQ(take_calls(), Calls{pwm21(band.forward_101)});
            command(car0101_control_change, 2, val);
            EXPECT_EQ(take_calls(), Calls{pwm21(band.backward_101)});

            controltest::start_model(102);
            command(car0102_speed_change, 1, val);
            if (val == 0) {
                // a zero forward speed switches the driver off and the direction low
                EXPECT_EQ(take_calls(), (Calls{"digitalWrite 26 1", "digitalWrite 26 0", pwm21(0)}));
            } else {
                EXPECT_EQ(take_calls(), (Calls{"digitalWrite 26 1", pwm21(band.forward_102)}));
            }
            // The model is not set up again, so for val above 0 this is a change from forward to
            // backward: pin 26 goes low before the drive value is written.
            command(car0102_speed_change, 2, val);
            EXPECT_EQ(take_calls(), (Calls{"digitalWrite 26 0", pwm21(band.backward_102)}));
        }
    }
    // Above 200 the drive output keeps its value; car 0102 still sets its direction.
    for (int val : {201, 250, 255}) {
        SCOPED_TRACE("val " + std::to_string(val));
        controltest::start_model(101);
        command(car0101_control_change, 1, val);
        command(car0101_control_change, 2, val);
        // One take covers both commands: neither direction may write.
        EXPECT_EQ(take_calls(), Calls{});
        controltest::start_model(102);
        command(car0102_speed_change, 1, val);
        EXPECT_EQ(take_calls(), Calls{"digitalWrite 26 1"});
        EXPECT_EQ(sim::pin_state(26).level, 1);
        command(car0102_speed_change, 2, val);
        EXPECT_EQ(take_calls(), Calls{"digitalWrite 26 0"});
    }
    EXPECT_TRUE(log.has("DEBUG", "pin:26,1"));
    EXPECT_TRUE(log.has("DEBUG", "pin:26,0"));
}

// val 195 lies in the band 191 to 200, whose forward value is 0, the same value that val 0 writes.
// The direction pin tells the two apart: high here, low at val 0.
TEST(SteeredCarsTest, Car0102ForwardAtFullSpeedWritesZeroWithTheDirectionHigh)
{
    controltest::start_model(102);
    command(car0102_speed_change, 1, 195);
    EXPECT_EQ(take_calls(), (Calls{"digitalWrite 26 1", pwm21(0)}));
    EXPECT_EQ(sim::pin_state(26).level, 1);
}

// One steering band with the duty written to pin 2 anywhere in it.
struct SteerBand {
    int low, high;
    int left_duty, right_duty;
};

// The bands cover 0 to 120 without a gap, and the first one, 0 to 44, keeps the centre duty 75 on
// both sides. Above it left goes over 75 and right under it: val 50 gives 86 or 63.
const std::vector<SteerBand> k_steer_bands = {
    {0, 44, 75, 75},     {45, 51, 86, 63},    {52, 57, 91, 61},   {58, 63, 97, 59},
    {64, 69, 97, 55},    {70, 75, 102, 50},   {76, 81, 105, 47},  {82, 87, 108, 41},
    {88, 93, 108, 41},   {94, 100, 113, 36},  {101, 107, 119, 30}, {108, 120, 125, 25},
};

TEST(SteeredCarsTest, SteeringBandEdgesOfBothModels)
{
    for (auto change : {car0101_control_change, car0102_speed_change}) {
        controltest::start_model(change == car0101_control_change ? 101 : 102);
        for (const SteerBand &band : k_steer_bands) {
            for (int val : {band.low, band.high}) {
                SCOPED_TRACE("val " + std::to_string(val));
                command(change, 3, val);
                EXPECT_EQ(take_calls(), Calls{pwm2(band.left_duty)});
                command(change, 4, val);
                EXPECT_EQ(take_calls(), Calls{pwm2(band.right_duty)});
            }
        }
        for (int val : {121, 200, 255}) {
            command(change, 3, val);
            command(change, 4, val);
            EXPECT_EQ(take_calls(), Calls{}) << "val " << val;
        }
    }
}

TEST(SteeredCarsTest, ServoDutyUsesSinglePrecisionAndClampsTheAngle)
{
    // On a straight line from 25 at angle 0 to 125 at 180, angle 36 would be exactly 45; the
    // expected 44 is a result just below that, cut to a whole number. Angles outside the range
    // take the nearer end, so -30 gives 25 and 400 gives 125.
    const std::vector<std::pair<int, int>> angle_duty = {
        {0, 25}, {18, 35}, {36, 44}, {90, 75}, {180, 125}, {-30, 25}, {181, 125}, {400, 125},
    };
    controltest::start_model(101);
    for (auto [angle, duty] : angle_duty) {
        car_calculate_L_R(angle);
        EXPECT_EQ(take_calls(), Calls{pwm2(duty)}) << "car0101 angle " << angle;
        car0102_calculate_L_R(angle);
        EXPECT_EQ(take_calls(), Calls{pwm2(duty)}) << "car0102 angle " << angle;
    }
}

TEST(SteeredCarsTest, StopsWriteTheDriveNeutralAndCentreTheSteering)
{
    controltest::start_model(101);
    car0101_middle_pwm();
    EXPECT_EQ(take_calls(), (Calls{pwm21(75), pwm2(75)}));

    controltest::start_model(102);
    // Raised first so that a stop which touched the pin would show; the take below drops this
    // write from the log.
    pin_value(26, 1);
    take_calls();
    car0102_speed_stop();
    // the direction pin is not the stop's business
    EXPECT_EQ(take_calls(), (Calls{pwm21(0), pwm2(75)}));
    EXPECT_EQ(sim::pin_state(26).level, 1);
}

}  // namespace
