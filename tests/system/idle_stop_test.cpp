// The idle stop as a whole process: only an accepted command holds it off. After
// one drive, messages that are refused (an expired token, no token), unknown
// (type 9999 with a body) or dropped (a verdict on the app's topic) keep
// coming every 300 ms, or unknown types flood in at 10,000 a second: the
// outputs still go to neutral about 450 ms after the drive.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/broker.h"
#include "system/harness.h"

namespace {

using namespace std::chrono_literals;
using harness::Options;
using harness::Vehicle;
using testsupport::Broker;
using testsupport::MqttClient;
using testsupport::unix_now;

constexpr const char *k_device_id = "LC0101A0000001";
const std::string k_app2dev = std::string("app2dev/") + k_device_id;
constexpr auto k_start_wait = 40s;

double trace_time(const std::string &line) { return std::stod(line.substr(0, line.find(' '))); }

// The last drive on pin 21 and the first neutral after it (-1 for none).
struct drive_and_stop {
    double drive_s = -1;
    double neutral_s = -1;
    std::size_t drives = 0;
};

drive_and_stop last_drive_and_stop(const Vehicle &v)
{
    drive_and_stop found;
    for (const std::string &line : v.trace_lines()) {
        const std::string call = harness::trace_call(line);
        if (call == "pwmWrite 21 68") {
            found.drive_s = trace_time(line);
            found.neutral_s = -1;
            ++found.drives;
        } else if (call == "pwmWrite 21 75" && found.drive_s > 0 && found.neutral_s < 0) {
            found.neutral_s = trace_time(line);
        }
    }
    return found;
}

class IdleStopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Options o;
        o.device_id = k_device_id;
        o.use_broker(broker_.port());
        vehicle_ = std::make_unique<Vehicle>(o);
        vehicle_->start();
        ASSERT_TRUE(harness::wait_subscribed(*vehicle_, app_, k_app2dev, 99, k_start_wait));
    }

    // One drive, seen on the board; its count of drives so far.
    std::size_t drive_once()
    {
        const std::size_t before = last_drive_and_stop(*vehicle_).drives;
        app_.publish(k_app2dev, testsupport::drive_message(1, 100));
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (last_drive_and_stop(*vehicle_).drives == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        return last_drive_and_stop(*vehicle_).drives;
    }

    Broker broker_;
    MqttClient app_{broker_.port()};
    std::unique_ptr<Vehicle> vehicle_;
};

TEST_F(IdleStopTest, RefusedUnknownAndDroppedMessagesEvery300msDoNotHoldTheOutputsOn)
{
    struct Case {
        const char *name;
        std::string json;
    };
    const Case cases[] = {
        {"drive with an expired token",
         R"({"head":{"message_type":3},"body":{"token":"app-token","token_time":")" + std::to_string(unix_now() - 60) +
             R"(","pwm_ctrl":{"type":1,"mode":1,"val":100},"pin_setctrl":{}}})"},
        {"drive without a token", testsupport::drive_message(1, 100, false)},
        {"unknown type with a body", R"({"head":{"message_type":9999},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":100}}})"},
        {"verdict on the app's topic", R"({"head":{"message_type":2006},"body":{"status":"1","only_id":"x"}})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t drives = drive_once();
        ASSERT_GT(drives, 0u);
        // 2.4 s of the message every 300 ms: held on by them, the outputs would
        // stay driving for all of it
        for (int i = 0; i < 8; ++i) {
            app_.publish_unacked(k_app2dev, c.json);
            std::this_thread::sleep_for(300ms);
        }
        const drive_and_stop seen = last_drive_and_stop(*vehicle_);
        EXPECT_EQ(seen.drives, drives) << "the message moved the vehicle";
        ASSERT_GT(seen.neutral_s, 0) << "no neutral while the messages came";
        EXPECT_GE(seen.neutral_s - seen.drive_s, 0.39);
        EXPECT_LE(seen.neutral_s - seen.drive_s, 1.5);  // 0.45 s on an idle machine
    }
}

TEST_F(IdleStopTest, AFloodOfUnknownTypesDoesNotHoldTheOutputsOn)
{
    ASSERT_GT(drive_once(), 0u);
    // 10,000 a second for 3 s
    const std::string unknown = R"({"head":{"message_type":9999},"body":{"x":1}})";
    const auto start = std::chrono::steady_clock::now();
    for (int ms = 0; ms < 3000; ++ms) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
        for (int i = 0; i < 10; ++i) {
            app_.publish_unacked(k_app2dev, unknown);
        }
    }
    const drive_and_stop seen = last_drive_and_stop(*vehicle_);
    ASSERT_GT(seen.neutral_s, 0) << "no neutral during the flood";
    EXPECT_GE(seen.neutral_s - seen.drive_s, 0.39);
    EXPECT_LE(seen.neutral_s - seen.drive_s, 1.5);
    ASSERT_TRUE(vehicle_->running());
}

}  // namespace
