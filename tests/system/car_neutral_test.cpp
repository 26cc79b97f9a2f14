// car-neutral after a controller that no handler could save (SIGKILL while it
// drives): the model's outputs go to neutral; its exit status tells why not when
// they cannot.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "support/broker.h"
#include "system/drive_app.h"
#include "system/harness.h"

namespace {

using namespace std::chrono_literals;
using harness::Options;
using harness::trace_call;
using harness::Vehicle;
using testsupport::Broker;
using testsupport::MqttClient;

// Runs car-neutral on the vehicle's root and board trace; its exit status.
int run_car_neutral(Vehicle &v, const std::map<std::string, std::string> &extra = {})
{
    return v.run_beside(CAR_NEUTRAL_PATH, extra);
}

// Takes the calls from trace index `from` on, each line reduced by trace_call; a `from` at or past
// the end gives an empty list.
std::vector<std::string> calls_since(const Vehicle &v, std::size_t from)
{
    std::vector<std::string> calls;
    const std::vector<std::string> lines = v.trace_lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
        calls.push_back(trace_call(lines[i]));
    }
    return calls;
}

// Compares whole calls: "pwmWrite 21 7" is not found in a trace that holds only "pwmWrite 21 75".
bool has(const std::vector<std::string> &calls, const std::string &call)
{
    for (const std::string &c : calls) {
        if (c == call) {
            return true;
        }
    }
    return false;
}

TEST(CarNeutralTest, AfterAKilledDriveTheOutputsGoToNeutral)
{
    Broker broker;
    MqttClient app(broker.port());
    Options o;
    o.device_id = "LC0101A0000001";
    o.use_broker(broker.port());
    Vehicle v(o);
    v.start();
    ASSERT_FALSE(v.wait_log("Connected to broker", 40s).empty());
    testsupport::DriveLoop drive(app, "app2dev/LC0101A0000001");
    // Only stored here and asserted once the controller is dead and the drive loop has ended, so a
    // vehicle that never moved goes through the same shutdown.
    const bool moved = !v.wait_trace("pwmWrite 21 68", 30s).empty();
    v.signal(SIGKILL);
    const int status = v.wait_exit(10s);
    drive.stop();
    ASSERT_TRUE(moved);
    ASSERT_EQ(status, 128 + SIGKILL);
    // rfind at position 0 is a prefix test. back() needs a non-empty trace, which the assertion on
    // `moved` has ensured.
    ASSERT_EQ(calls_since(v, 0).back().rfind("pwmWrite 21 68", 0), 0u) << "left driving, as the test needs";

    // Controller and car-neutral write to one trace, so its present length marks where
    // car-neutral's calls begin.
    const std::size_t before = v.trace_lines().size();
    EXPECT_EQ(run_car_neutral(v), 0);
    const std::vector<std::string> calls = calls_since(v, before);
    for (const char *call : {"wiringPiSetup", "pinMode 21 2", "pwmSetClock 21 480", "pwmSetRange 21 1000"}) {
        EXPECT_TRUE(has(calls, call)) << call;
    }
    std::vector<std::string> lines = v.trace_lines();
    // Drops the killed controller's calls, so a 75 it wrote before the drive cannot pass for
    // car-neutral's. The space ending "pwmWrite 2 " keeps pin 21 out of the second search.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(harness::last_call(lines, "pwmWrite 21 "), "pwmWrite 21 75");
    EXPECT_EQ(harness::last_call(lines, "pwmWrite 2 "), "pwmWrite 2 75");
    EXPECT_FALSE(v.wait_log("car-neutral: 型号101的输出已回到中位", 1s).empty());
}

TEST(CarNeutralTest, ExitStatusSaysWhyNothingWasWritten)
{
    {
        // Each block has its own vehicle, so what its trace holds comes from that block's single
        // run.
        Options o;
        o.device_id = "";  // no id file, no backup: nothing known, no waiting
        Vehicle v(o);
        EXPECT_EQ(run_car_neutral(v), 1);
        EXPECT_TRUE(v.trace_lines().empty());
    }
    {
        Options o;
        o.device_id = "LC9999A0000001";  // an unknown model
        Vehicle v(o);
        EXPECT_EQ(run_car_neutral(v), 1);
        EXPECT_TRUE(v.trace_lines().empty());
    }
    {
        Options o;
        o.device_id = "LC0101+#000001";  // cannot form topics; the backup's id counts
        Vehicle v(o);
        v.write_file("/home/orangepi/car/master/deviceback/Deviceld.txt.202601011200", "LC0202A0000001");
        EXPECT_EQ(run_car_neutral(v), 0);
        EXPECT_TRUE(has(calls_since(v, 0), "softPwmCreate 27 0 100")) << "the tank's pins";
    }
    Vehicle v;
    EXPECT_EQ(run_car_neutral(v, {{"CAR_MQTT_PORT", "not-a-port"}}), 2);
    EXPECT_EQ(run_car_neutral(v, {{"CAR_SIM_SETUP_FAIL", "1"}}), 3);
    // Both failing runs share this vehicle's trace, so one check from index 0 covers them; calls
    // other than the neutral write are left open.
    EXPECT_FALSE(has(calls_since(v, 0), "pwmWrite 21 75"));
}

}  // namespace
