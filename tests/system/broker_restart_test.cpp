// A broker that goes away again and again while a vehicle is connected: after
// every restart, with pauses of 0 to 3 s before it, the vehicle obeys a drive
// command again within 15 s. Twenty restarts in four parallel groups of five,
// each group with its own broker and vehicle.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/broker.h"
#include "system/fleet_vehicles.h"
#include "system/harness.h"

namespace {

using namespace std::chrono_literals;
using harness::Options;
using harness::Vehicle;
using testsupport::Broker;

constexpr auto k_obey_within = 15s;
constexpr const char *k_device_id = "LC0101A0000020";

std::chrono::milliseconds obey_time(Vehicle &v, int port, std::chrono::milliseconds within)
{
    return harness::obey_time(v, k_device_id, port, within);
}

class BrokerRestartTest : public ::testing::TestWithParam<std::vector<int>> {};

TEST_P(BrokerRestartTest, AfterEveryRestartTheVehicleObeysAgainWithin15s)
{
    Broker broker;
    Options o;
    o.device_id = k_device_id;
    o.use_broker(broker.port());
    Vehicle v(o);
    v.start();
    ASSERT_NE(v.wait_log("Connected to broker", 40s), "");
    ASSERT_GE(obey_time(v, broker.port(), 20s).count(), 0) << "no drive before the first restart";

    int round = 0;
    long long slowest_ms = 0;
    for (int pause_ms : GetParam()) {
        ++round;
        broker.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        broker.restart();
        const auto took = obey_time(v, broker.port(), k_obey_within);
        EXPECT_GE(took.count(), 0) << "restart " << round << " after a " << pause_ms << " ms pause: no drive within 15 s";
        if (took.count() < 0) {
            break;  // the following rounds would only repeat the finding
        }
        slowest_ms = std::max<long long>(slowest_ms, took.count());
    }
    RecordProperty("slowest_obey_ms", static_cast<int>(slowest_ms));
    EXPECT_TRUE(v.running());
}

// Pauses in ms, twenty in all, from an immediate restart to three seconds.
INSTANTIATE_TEST_SUITE_P(Pauses, BrokerRestartTest,
                         ::testing::Values(std::vector<int>{0, 3000, 1500, 200, 2600},
                                           std::vector<int>{2900, 0, 800, 2200, 50},
                                           std::vector<int>{1000, 2400, 0, 3000, 600},
                                           std::vector<int>{300, 1800, 2700, 0, 1200}));

}  // namespace
