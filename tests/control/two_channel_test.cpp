// Two-channel drives 0103, 0104, 0202, 0203: the duty tables at every band edge,
// the turn offsets that wrap in 8 bits, and the direction memories.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/board_calls.h"
#include "control/car0103_control.h"
#include "control/car0104_control.h"
#include "control/tank0202_control.h"
#include "control/tank0203_control.h"

namespace {

using controltest::Calls;
using controltest::take_calls;

// The recorder keeps a write as the call name, the pin and the value with single spaces between,
// so pwm21(64) has to equal "pwmWrite 21 64" exactly.
std::string pwm21(int value) { return "pwmWrite 21 " + std::to_string(value); }
std::string pwm2(int value) { return "pwmWrite 2 " + std::to_string(value); }

// Both ends of the input range are inclusive. The bands join without a gap from 0 to 200, so an
// input in that range has exactly one row.
struct Band {
    int low, high;
    int up, down, fast_down;
};

// 75 is neutral, and all three tables give it up to 49. From 50 the up table jumps to 78 and then
// gains one per band, up to 94. The fast-down table is not simply lower than the down table: it is
// below it from 50 to 60, equal from 61 to 65, above it from 66 to 130, equal again from 131 to
// 140, and one below from 141.
const std::vector<Band> k_bands = {
    {0, 49, 75, 75, 75},      {50, 55, 78, 72, 71},     {56, 60, 79, 71, 70},     {61, 65, 80, 70, 70},
    {66, 70, 81, 69, 70},     {71, 75, 82, 68, 69},     {76, 90, 83, 67, 68},     {91, 100, 84, 66, 68},
    {101, 110, 85, 65, 66},   {111, 120, 86, 64, 65},   {121, 130, 87, 63, 64},   {131, 140, 88, 62, 62},
    {141, 150, 89, 61, 60},   {151, 160, 90, 60, 59},   {161, 170, 91, 59, 58},   {171, 180, 92, 58, 57},
    {181, 190, 93, 57, 56},   {191, 200, 94, 56, 55},
};

enum Table { up, down, fast_down };

// Pin 21 goes with the up or down table and pin 2 with up or fast-down. The table is stated per
// function because the names do not settle it: car0104_flont runs down on pin 21 where the other
// front functions run up.
struct Channel {
    const char *name;
    void (*op)(std::uint8_t);
    int pin;
    Table table;
};

const std::vector<Channel> k_channels = {
    {"mode_car0103_lift_flont", mode_car0103_lift_flont, 21, up},
    {"mode_car0103_lift_back", mode_car0103_lift_back, 21, down},
    {"mode_car0103_right_flont", mode_car0103_right_flont, 2, up},
    {"mode_car0103_right_back", mode_car0103_right_back, 2, fast_down},
    {"mode_lift_flont", mode_lift_flont, 21, up},
    {"mode_lift_back", mode_lift_back, 21, down},
    {"mode_right_flont", mode_right_flont, 2, up},
    {"mode_right_back", mode_right_back, 2, fast_down},
    {"tank0203_mode_lift_flont", tank0203_mode_lift_flont, 21, up},
    {"tank0203_mode_lift_back", tank0203_mode_lift_back, 21, down},
    {"tank0203_mode_right_flont", tank0203_mode_right_flont, 2, up},
    {"tank0203_mode_right_back", tank0203_mode_right_back, 2, fast_down},
    {"car0104_back", car0104_back, 21, up},
    {"car0104_flont", car0104_flont, 21, down},
    {"car0104_right", car0104_right, 2, up},
    {"car0104_lift", car0104_lift, 2, fast_down},
};

TEST(TwoChannelTest, EveryChannelOperationAtEveryBandEdge)
{
    // One started model serves all the functions, since they are called directly here and not
    // through a model's change function.
    controltest::start_model(202);
    for (const Channel &channel : k_channels) {
        SCOPED_TRACE(channel.name);
        for (const Band &band : k_bands) {
            // For mode_right_back at 100 this picks 68 from the fast-down column, so the expected
            // text is "pwmWrite 2 68".
            const int value = channel.table == up ? band.up : channel.table == down ? band.down : band.fast_down;
            const std::string write = "pwmWrite " + std::to_string(channel.pin) + " " + std::to_string(value);
            // Testing both ends pins the borders from either side: on an up channel 100 must give
            // 84 and 101 must give 85, so a border shifted by one fails.
            for (int val : {band.low, band.high}) {
                channel.op(static_cast<std::uint8_t>(val));
                // Comparing the whole list also rejects an extra write. It relies on take_calls
                // emptying the record, or the second edge would still show the write of the first.
                EXPECT_EQ(take_calls(), Calls{write}) << "val " << val;
            }
        }
        // 201 is the first value above the bands and 255 the largest that 8 bits hold; neither may
        // write anything, not even neutral.
        for (int val : {201, 255}) {
            channel.op(static_cast<std::uint8_t>(val));
            EXPECT_EQ(take_calls(), Calls{}) << "val " << val;
        }
    }
}

// A drive command and what it must write; memory is the direction memory after it
// (-1 for the model without one).
struct Step {
    int mode;
    int val;
    Calls calls;
    int memory;
};

// The memory pointer is null for a model without a direction memory, and the runner then skips the
// resets and the comparison, so the -1 in those steps is not looked at.
struct Script {
    int model;
    void (*change)(device_valt_t *);
    int *memory;
    std::vector<Step> steps;
};

// The steps of a script build on each other, because a turn reads the memory left by earlier
// drives; moving or removing one can change what later ones must write. Model 202 adds 20 to a
// turn: 100 becomes 120 and gives 64 on the down table or 86 on the up table. 235 becomes 255,
// above 200, so nothing is written, while 236 becomes 256, which is 0 in 8 bits and lands in the
// neutral band.
const std::vector<Script> k_scripts = {
    {202, tank0202_change, &g_modecount_tank0202, {
        {1, 100, {pwm2(84)}, 0},
        {3, 100, {pwm21(64)}, 0},   // 120: down after forward
        {4, 100, {pwm21(86)}, 0},   // 120: up
        {2, 100, {pwm2(68)}, 1},
        {3, 100, {pwm21(86)}, 1},   // swapped after backward
        {4, 100, {pwm21(64)}, 1},
        {2, 150, {pwm2(60)}, 1},
        {5, 100, {}, 1},            // other modes keep the memory
        {1, 250, {}, 0},            // no write above 200, the memory is still set
        {2, 250, {}, 1},
        {1, 0, {pwm2(75)}, 0},
        {2, 100, {pwm2(68)}, 1},
        {2, 0, {pwm2(75)}, 0},      // zero speed forgets the direction
        {3, 29, {pwm21(75)}, 0},    // + 20 in 8 bits
        {3, 30, {pwm21(72)}, 0},
        {3, 180, {pwm21(56)}, 0},
        {3, 181, {}, 0},
        {4, 181, {}, 0},
        {4, 235, {}, 0},
        {4, 236, {pwm21(75)}, 0},   // wraps to 0
        {4, 240, {pwm21(75)}, 0},
        {3, 255, {pwm21(75)}, 0},
    }},
    {203, tank0203_change, &g_modecount_tank0203, {
        {1, 100, {pwm2(84)}, 0},
        {3, 100, {pwm21(64)}, 0},   // 115
        {4, 100, {pwm21(86)}, 0},
        {2, 100, {pwm2(68)}, 1},
        {3, 100, {pwm21(86)}, 1},
        {4, 100, {pwm21(64)}, 1},
        {1, 201, {}, 0},            // no write above 200, the memory is still set
        {2, 201, {}, 1},
        {1, 0, {pwm2(75)}, 0},
        {3, 34, {pwm21(75)}, 0},    // + 15 in 8 bits
        {3, 35, {pwm21(72)}, 0},
        {3, 185, {pwm21(56)}, 0},
        {3, 186, {}, 0},
        {4, 240, {}, 0},
        {4, 241, {pwm21(75)}, 0},
    }},
    {103, car0103_change, &modecount_car0103, {
        {1, 200, {pwm2(55)}, 0},    // forward on the fast-down table
        {1, 100, {pwm2(68)}, 0},
        {3, 100, {pwm21(63)}, 0},   // 125
        {4, 100, {pwm21(87)}, 0},
        {2, 200, {pwm2(94)}, 1},    // backward on the up table
        {2, 100, {pwm2(84)}, 1},
        {3, 100, {pwm21(87)}, 1},
        {4, 100, {pwm21(63)}, 1},
        {6, 100, {}, 1},
        {1, 201, {}, 0},            // no write above 200, the memory is still set
        {2, 201, {}, 1},
        {2, 0, {pwm2(75)}, 0},
        {3, 24, {pwm21(75)}, 0},    // + 25 in 8 bits
        {3, 25, {pwm21(72)}, 0},
        {3, 175, {pwm21(56)}, 0},
        {3, 176, {}, 0},
        {4, 230, {}, 0},
        {4, 231, {pwm21(75)}, 0},
    }},
    {104, car0104_change, nullptr, {
        {1, 200, {pwm21(56)}, -1},  // down table on pin 21
        {1, 49, {pwm21(75)}, -1},
        {1, 50, {pwm21(72)}, -1},
        {2, 200, {pwm21(94)}, -1},  // up table on pin 21
        {3, 100, {pwm2(65)}, -1},   // 120 on the fast-down table, whatever came before
        {4, 100, {pwm2(86)}, -1},   // 120 on the up table
        {3, 180, {pwm2(55)}, -1},
        {3, 181, {}, -1},
        {4, 181, {}, -1},
        {3, 29, {pwm2(75)}, -1},    // + 20 in 8 bits
        {3, 30, {pwm2(71)}, -1},
        {4, 30, {pwm2(78)}, -1},
        {4, 236, {pwm2(75)}, -1},
        {0, 100, {}, -1},
    }},
};

TEST(TwoChannelTest, DriveChangeOffsetsAndDirectionMemory)
{
    for (const Script &script : k_scripts) {
        SCOPED_TRACE(script.model);
        controltest::start_model(script.model);
        if (script.memory != nullptr) {
            *script.memory = 0;  // as at process start
        }
        for (const Step &step : script.steps) {
            // The casts keep the 8-bit range of the real fields, so the wrap has to come from the
            // offset added in the change function, not from the test's int.
            device_valt_t valt = {0, static_cast<std::uint8_t>(step.mode), static_cast<std::uint8_t>(step.val), 0};
            script.change(&valt);
            // An empty expected list is compared too, so a mode or speed that must stay silent
            // fails on a stray write.
            EXPECT_EQ(take_calls(), step.calls) << "mode " << step.mode << " val " << step.val;
            if (script.memory != nullptr) {
                EXPECT_EQ(*script.memory, step.memory) << "mode " << step.mode << " val " << step.val;
            }
        }
        // The memories are globals shared by the tests of this process, so they go back to 0 for
        // whichever runs next.
        if (script.memory != nullptr) {
            *script.memory = 0;
        }
    }
}

TEST(TwoChannelTest, StopsWriteBothChannelsNeutralAndKeepTheMemory)
{
    const std::vector<std::pair<void (*)(void), int *>> stops = {
        {car0103_middle, &modecount_car0103},
        {car0104_stop, nullptr},
        {tank0202_middle, &g_modecount_tank0202},
        {tank0203_middle, &g_modecount_tank0203},
    };
    controltest::start_model(202);
    for (auto [stop, memory] : stops) {
        // Starting from 1 makes the check count: a stop that cleared the memory would go unnoticed
        // if it were already 0.
        if (memory != nullptr) {
            *memory = 1;
        }
        stop();
        // The order matters as well, pin 21 before pin 2. The extra parentheses are needed because
        // the macro would otherwise split its arguments at the comma inside the braces.
        EXPECT_EQ(take_calls(), (Calls{pwm21(75), pwm2(75)}));
        if (memory != nullptr) {
            EXPECT_EQ(*memory, 1);
            *memory = 0;
        }
    }
}

}  // namespace
