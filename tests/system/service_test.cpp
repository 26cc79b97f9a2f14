// The controller under a service manager: the test's datagram socket stands in
// for systemd's NOTIFY_SOCKET.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/broker.h"
#include "support/notify_socket.h"
#include "system/harness.h"

namespace {

using harness::Options;
using harness::Vehicle;
using testsupport::Broker;
using testsupport::MqttClient;
using testsupport::NotifySocket;
using namespace std::chrono_literals;

std::string drive_forward()
{
    return R"({"head":{"message_type":3},"body":{"token":"app-token","token_time":")" +
           std::to_string(testsupport::unix_now() + 3600) +
           R"(","pwm_ctrl":{"type":1,"mode":1,"val":100},"pin_setctrl":{}}})";
}

TEST(ServiceTest, ReadyOnceSubscribedSoTheFirstCommandIsObeyedThenPingsAtHalfTheWatchdogPeriod)
{
    Broker broker;
    MqttClient app(broker.port());
    NotifySocket manager;
    Options o;  // model 0101
    o.use_broker(broker.port());
    o.env["NOTIFY_SOCKET"] = manager.name();
    o.env["WATCHDOG_USEC"] = "1000000";
    Vehicle v(o);
    v.start();

    std::string ready = manager.wait("READY=1", 60s);
    ASSERT_FALSE(ready.empty()) << "never ready";
    EXPECT_FALSE(v.wait_log("Connected to broker", 1s).empty()) << "ready before the session was up";

    // Ready means subscribed: one command, sent once, moves the car.
    app.publish("app2dev/LC0101A0000001", drive_forward());
    EXPECT_FALSE(v.wait_trace("pwmWrite 21 68", 10s).empty()) << "the first command after READY was lost";

    // Pings every 0.5 s: counted over 4 s, bounds generous for a loaded machine.
    ASSERT_FALSE(manager.wait("WATCHDOG=1", 5s).empty());
    size_t pings = manager.collect(4s, "WATCHDOG=1").size();
    EXPECT_GE(pings, 4u);
    EXPECT_LE(pings, 9u);
}

}  // namespace
