// A fleet on its brokers: after a broker restart the vehicles come back spread
// over the seconds, not in one burst, and all obey again within 15 s; with two
// brokers they move to the second when the first goes, and back to the first
// when it is back and the second goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/broker.h"
#include "support/emulation.h"
#include "system/fleet_vehicles.h"
#include "system/harness.h"

namespace {

using namespace std::chrono_literals;
using harness::Options;
using harness::Vehicle;
using testsupport::Broker;

constexpr auto k_obey_within = 15s;
constexpr auto k_start_within = 60s;  // every vehicle's start-up pauses, all at once

struct Fleet {
    std::vector<std::unique_ptr<Vehicle>> owned;
    std::vector<Vehicle *> vehicles;
    std::vector<std::string> ids;

    // n vehicles of model 0101 with ids LC0101A00<first + i>, on the given broker setting.
    Fleet(int n, int first, const std::string &host_setting)
    {
        for (int i = 0; i < n; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "LC0101A%07d", first + i);
            Options o;
            o.device_id = id;
            o.env["CAR_MQTT_HOST"] = host_setting;
            owned.push_back(std::make_unique<Vehicle>(o));
            vehicles.push_back(owned.back().get());
            ids.push_back(id);
        }
        for (Vehicle *v : vehicles) {
            v->start();
        }
    }
};

std::string broker_at(const Broker &b) { return "127.0.0.1:" + std::to_string(b.port()); }

// Every vehicle obeyed: the slowest time, or -1 ms (with a failure per vehicle that did not).
long long slowest(const std::vector<std::chrono::milliseconds> &took, const Fleet &fleet, const char *what)
{
    long long worst = 0;
    for (std::size_t i = 0; i < took.size(); ++i) {
        EXPECT_GE(took[i].count(), 0) << fleet.ids[i] << " did not obey " << what << " within the limit";
        if (took[i].count() < 0) {
            return -1;
        }
        worst = std::max<long long>(worst, took[i].count());
    }
    return worst;
}

// Twenty vehicles (what a 2-core machine runs beside the broker with room to
// spare). The broker is stopped for 10 s and started again: in its log no
// second may hold more than half of the vehicles' reconnections. A fleet that
// reconnects on the library's fixed schedule puts nearly all of them in one
// second; with 20 vehicles the 35 % a large fleet is held to would fail now and
// then by chance alone (the benchmark judges that with 100).
TEST(ReconnectStormTest, AfterABrokerRestartTheVehiclesComeBackSpreadOut)
{
    if (testsupport::under_emulator()) {
        GTEST_SKIP() << "twenty controllers under a user-mode emulator at once measure the emulator's start-up "
                        "and scheduling, not the pauses; the native run and the benchmark judge the spread";
    }
    constexpr int k_vehicles = 20;
    Broker broker;
    Fleet fleet(k_vehicles, 100, broker_at(broker));
    ASSERT_GE(slowest(harness::obey_times(fleet.vehicles, fleet.ids, broker.port(), k_start_within), fleet,
                      "before the restart"),
              0);

    broker.stop();
    std::this_thread::sleep_for(10s);
    const long long restart_s = testsupport::unix_now();
    broker.restart();
    const long long worst = slowest(harness::obey_times(fleet.vehicles, fleet.ids, broker.port(), k_obey_within),
                                    fleet, "after the restart");

    const auto seconds = harness::connects_per_second(broker.folder(), "LC0101A", restart_s);
    int total = 0;
    int busiest = 0;
    std::string histogram;
    for (const auto &[at, n] : seconds) {
        total += n;
        busiest = std::max(busiest, n);
        histogram += " +" + std::to_string(at - restart_s) + "s:" + std::to_string(n);
    }
    std::printf("reconnections per second after the restart:%s (slowest obey %lld ms)\n", histogram.c_str(), worst);
    RecordProperty("reconnect_histogram", histogram);
    RecordProperty("slowest_obey_ms", static_cast<int>(worst));
    EXPECT_GE(total, k_vehicles);
    EXPECT_LE(busiest * 2, total) << "one second held " << busiest << " of " << total << " reconnections:" << histogram;
}

TEST(FailoverTest, VehiclesMoveToTheSecondBrokerAndBackToTheFirst)
{
    Broker first;
    Broker second;
    Fleet fleet(4, 200, broker_at(first) + "," + broker_at(second));
    ASSERT_GE(slowest(harness::obey_times(fleet.vehicles, fleet.ids, first.port(), k_start_within), fleet,
                      "through the first broker"),
              0);

    first.stop();
    const long long to_second =
        slowest(harness::obey_times(fleet.vehicles, fleet.ids, second.port(), k_obey_within), fleet,
                "through the second broker after the first went");
    ASSERT_GE(to_second, 0);

    first.restart();
    second.stop();
    const long long back_to_first =
        slowest(harness::obey_times(fleet.vehicles, fleet.ids, first.port(), k_obey_within), fleet,
                "through the first broker again");
    std::printf("failover: to the second broker %lld ms, back to the first %lld ms (slowest of 4)\n", to_second,
                back_to_first);
    RecordProperty("to_second_ms", static_cast<int>(to_second));
    RecordProperty("back_to_first_ms", static_cast<int>(back_to_first));
    for (Vehicle *v : fleet.vehicles) {
        EXPECT_FALSE(v->wait_log("改连代理 " + broker_at(second), 1ms).empty()) << "the switch is not in the log";
    }
}

}  // namespace
