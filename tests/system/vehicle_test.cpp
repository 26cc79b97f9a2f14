// A simulated vehicle as a whole process: its model set-up, the idle stop while
// no command comes, and a service stop that leaves the outputs at neutral.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>

#include "system/harness.h"

namespace {

using harness::trace_call;
using harness::Vehicle;
using namespace std::chrono_literals;

double stamp_of(const std::string &line)
{
    return std::strtod(line.c_str(), nullptr);
}

std::vector<std::string> calls_of(const Vehicle &v)
{
    std::vector<std::string> calls;
    for (const std::string &line : v.trace_lines()) {
        calls.push_back(trace_call(line));
    }
    return calls;
}

bool has_call(const std::vector<std::string> &calls, const std::string &call)
{
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

TEST(VehicleTest, Model0101SetsUpItsPinsNamesItsTopicsAndStopsWhileIdle)
{
    Vehicle v;  // id LC0101A0000001
    v.start();
    std::string topics = v.wait_log("1:app2dev/", 60s);
    ASSERT_FALSE(topics.empty()) << "no topic line";
    EXPECT_NE(topics.find("[INFO] 1:app2dev/LC0101A0000001,2:dev2app/LC0101A0000001,3:LC0101A0000001,"
                          "4:ser2dev/LC0101A0000001"),
              std::string::npos)
        << topics;
    EXPECT_FALSE(v.wait_log("[INFO] 使用型号0101", 1s).empty());

    std::vector<std::string> setup = calls_of(v);
    for (const char *call : {"pinMode 5 1", "digitalWrite 5 0", "pinMode 27 1", "pinMode 21 2", "pinMode 2 2",
                             "pwmSetClock 21 480", "pwmSetRange 21 1000", "pwmSetClock 2 480",
                             "pwmSetRange 2 1000", "pwmWrite 21 75", "pwmWrite 2 75"}) {
        EXPECT_TRUE(has_call(setup, call)) << call;
    }

    // No command comes: the idle stop puts the drive to neutral every 100 ms.
    // Counted over a window after the threads have started; bounds are generous.
    ASSERT_FALSE(v.wait_log("thread_mqtt_beat start", 10s).empty());
    size_t before = v.trace_lines().size();
    std::this_thread::sleep_for(2s);
    std::vector<std::string> lines = v.trace_lines();
    std::vector<double> stops;
    for (size_t i = before; i < lines.size(); ++i) {
        if (trace_call(lines[i]) == "pwmWrite 21 75") {
            stops.push_back(stamp_of(lines[i]));
        }
    }
    ASSERT_GE(stops.size(), 5u);
    EXPECT_LE(stops.size(), 25u);
    for (size_t i = 1; i < stops.size(); ++i) {
        EXPECT_GE(stops[i] - stops[i - 1], 0.05) << "two idle stops closer than one tick";
    }
}

TEST(VehicleTest, ServiceStopLeavesTheDriveAndSteeringAtNeutral)
{
    Vehicle v;
    v.start();
    ASSERT_FALSE(v.wait_log("thread_mqtt_beat start", 60s).empty());
    v.signal(SIGTERM);
    EXPECT_EQ(v.wait_exit(10s), 0);
    EXPECT_FALSE(v.wait_log("输出已回到中位", 1s).empty());

    EXPECT_EQ(harness::last_call(v.trace_lines(), "pwmWrite 21 "), "pwmWrite 21 75");
    EXPECT_EQ(harness::last_call(v.trace_lines(), "pwmWrite 2 "), "pwmWrite 2 75");
}

TEST(VehicleTest, AStopSignalDuringStartUpEndsTheProcessCleanly)
{
    Vehicle v;
    v.start();
    ASSERT_FALSE(v.wait_log("开始初始化了", 30s).empty());
    v.signal(SIGINT);  // during the pause after the model set-up
    EXPECT_EQ(v.wait_exit(10s), 0);
}

}  // namespace
