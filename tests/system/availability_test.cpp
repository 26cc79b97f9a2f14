// Who is on line, as a fleet reads it at rest on dev_state/<id>: "online" after
// start, "offline" at once after an orderly stop and after an id change (the new
// id then "online"), "lost" from the broker only after the will delay when the
// vehicle dies, nothing lost when it only stalls for a moment; and commands a
// broker queued for the vehicle while it was away are never obeyed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/broker.h"
#include "system/drive_app.h"
#include "system/fleet_vehicles.h"
#include "system/harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using harness::Options;
using harness::StateRecord;
using harness::Vehicle;
using testsupport::Broker;
using testsupport::Message;
using testsupport::MqttClient;

constexpr const char *k_device_id = "LC0101A0000031";
constexpr int k_keepalive_s = 5;
constexpr int k_will_delay_s = 10;
constexpr auto k_start_wait = 40s;  // the start-up's own pauses come first

std::string state_topic(const std::string &id) { return "dev_state/" + id; }

class AvailabilityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        options_.device_id = k_device_id;
        options_.use_broker(broker_.port());
        options_.env["CAR_MQTT_KEEPALIVE_S"] = std::to_string(k_keepalive_s);
    }

    // The retained state a client that subscribes now is given.
    std::optional<StateRecord> state_at_rest(const std::string &id = k_device_id)
    {
        MqttClient reader(broker_.port());
        reader.subscribe(state_topic(id));
        const auto m = reader.wait_message(state_topic(id), 3s);
        if (!m) {
            return std::nullopt;
        }
        EXPECT_TRUE(m->retain);
        return harness::parse_state(m->payload);
    }

    // The state a client that subscribes now is given, "" when none.
    std::string rest_state(const std::string &id = k_device_id)
    {
        const auto r = state_at_rest(id);
        return r ? r->state : "";
    }

    // A client that receives the states published from now on.
    std::unique_ptr<MqttClient> watch(const std::string &id = k_device_id)
    {
        auto watcher = std::make_unique<MqttClient>(broker_.port());
        watcher->subscribe(state_topic(id));
        // The retained state follows the subscription's acknowledgement at once
        // (the broker sends it live subscribers with the retain flag kept too,
        // so the flag cannot tell them apart): taken out before anything new.
        watcher->wait_message(state_topic(id), 500ms);
        watcher->clear();
        return watcher;
    }

    // Waits for a record with this state on the watcher's subscription.
    std::optional<StateRecord> wait_state(MqttClient &watcher, const std::string &state,
                                          std::chrono::milliseconds timeout, const std::string &id = k_device_id)
    {
        const auto m = watcher.wait_message(state_topic(id), timeout, [&](const Message &msg) {
            const auto r = harness::parse_state(msg.payload);
            return r && r->state == state;
        });
        return m ? harness::parse_state(m->payload) : std::nullopt;
    }

    // Starts the vehicle and waits for its "online": the record.
    StateRecord start_online(Vehicle &v)
    {
        const auto watcher = watch();
        v.start();
        const auto online = wait_state(*watcher, "online", k_start_wait);
        if (!online) {
            ADD_FAILURE() << "no online state after start";
            return {};
        }
        return *online;
    }

    Broker broker_;
    Options options_;
};

TEST_F(AvailabilityTest, OnlineAfterStartAndOfflineAtOnceAfterAStop)
{
    Vehicle v(options_);
    const long long started = testsupport::unix_now();
    const StateRecord online = start_online(v);
    EXPECT_EQ(online.id, k_device_id);
    EXPECT_EQ(online.model, "0101");
    EXPECT_EQ(online.version, "v1.0.0\\n") << "the version text as the heartbeat sends it";
    EXPECT_GE(online.since, started - 1);
    EXPECT_LE(online.since, testsupport::unix_now() + 1);
    EXPECT_EQ(rest_state(), "online");

    const auto watcher = watch();
    const auto stop_at = Clock::now();
    v.signal(SIGTERM);
    EXPECT_EQ(v.wait_exit(10s), 0);
    const auto offline = wait_state(*watcher, "offline", 3s);
    ASSERT_TRUE(offline) << "no offline state after SIGTERM";
    EXPECT_LT(Clock::now() - stop_at, 4s);
    EXPECT_EQ(offline->since, online.since);
    EXPECT_EQ(offline->id, k_device_id);

    // the will was dropped with the normal disconnect: nothing else comes
    EXPECT_FALSE(wait_state(*watcher, "lost", std::chrono::seconds(k_will_delay_s + 3)));
    EXPECT_EQ(rest_state(), "offline");
}

TEST_F(AvailabilityTest, ADeadVehicleIsLostAfterTheWillDelay)
{
    Vehicle v(options_);
    const StateRecord online = start_online(v);
    const auto watcher = watch();
    const auto killed_at = Clock::now();
    v.signal(SIGKILL);
    const auto limit = std::chrono::milliseconds(k_keepalive_s * 1500 + (k_will_delay_s + 2) * 1000);
    const auto lost = wait_state(*watcher, "lost", limit);
    ASSERT_TRUE(lost) << "no lost state within " << limit.count() << " ms of SIGKILL";
    EXPECT_GE(Clock::now() - killed_at, std::chrono::seconds(k_will_delay_s - 1)) << "the will came before its delay";
    EXPECT_EQ(lost->since, online.since);
    EXPECT_EQ(rest_state(), "lost");
}

// A stall shorter than the will delay (the process stopped for 3 s): the link
// holds or comes back in time, and no "lost" for this connection or a later one
// is ever published.
TEST_F(AvailabilityTest, AShortStallShowsNoLoss)
{
    Vehicle v(options_);
    const StateRecord online = start_online(v);
    const auto watcher = watch();
    v.signal(SIGSTOP);
    std::this_thread::sleep_for(3s);
    v.signal(SIGCONT);
    std::this_thread::sleep_for(std::chrono::seconds(k_will_delay_s + 3));
    for (const Message &m : watcher->messages()) {
        const auto r = harness::parse_state(m.payload);
        ASSERT_TRUE(r) << m.payload;
        EXPECT_FALSE(r->state == "lost" && r->since >= online.since) << m.payload;
    }
    EXPECT_EQ(rest_state(), "online");
    EXPECT_GE(harness::obey_time(v, k_device_id, broker_.port(), 15s).count(), 0) << "the vehicle no longer obeys";
}

TEST_F(AvailabilityTest, AfterAnIdChangeTheOldIdIsOfflineAndTheNewOneOnline)
{
    const std::string new_id = "LC0101A0000032";
    Vehicle v(options_);
    const StateRecord online = start_online(v);
    MqttClient app(broker_.port());
    app.publish("app2dev/" + std::string(k_device_id),
                R"({"head":{"message_type":2002},"body":{"id":")" + new_id + R"(","date":"202612211200"}})");
    const auto deadline = Clock::now() + 15s;
    while (v.fake_calls("sudo").empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(v.fake_calls("sudo").empty()) << "no reboot after the id change";
    std::this_thread::sleep_for(1s);  // the reboot request returns; the vehicle stays off line
    const auto old_state = state_at_rest();
    ASSERT_TRUE(old_state);
    EXPECT_EQ(old_state->state, "offline");
    EXPECT_EQ(old_state->since, online.since);

    const auto watcher = watch(new_id);
    v.restart();
    const auto new_online = wait_state(*watcher, "online", k_start_wait, new_id);
    ASSERT_TRUE(new_online) << "the new id never came on line";
    EXPECT_EQ(new_online->id, new_id);
    // the old id's state stays as the orderly end left it, not lost
    std::this_thread::sleep_for(std::chrono::seconds(k_will_delay_s));
    EXPECT_EQ(rest_state(), "offline");
}

// A broker that keeps a disconnected session's messages (queue_qos0_messages,
// and the session expiry the will delay needs): drive commands sent while the
// vehicle was away are dropped with that session when it comes back, and only
// a command sent afterwards moves it.
TEST_F(AvailabilityTest, CommandsQueuedWhileAwayAreNeverObeyed)
{
    {
        std::ofstream conf(broker_.folder() + "/mosquitto.conf", std::ios::app);
        conf << "queue_qos0_messages true\nmax_queued_messages 1000\n";
    }
    broker_.restart();
    Vehicle v(options_);
    const StateRecord online = start_online(v);
    ASSERT_GE(harness::obey_time(v, k_device_id, broker_.port(), 15s).count(), 0);

    // Stopped past the keepalive, the vehicle's connection is dropped by the
    // broker, which keeps its session (and the commands for it) meanwhile.
    v.signal(SIGSTOP);
    const auto dropped_by = Clock::now() + std::chrono::milliseconds(k_keepalive_s * 1500 + 3000);
    std::this_thread::sleep_until(dropped_by);
    MqttClient app(broker_.port());
    for (int i = 0; i < 5; ++i) {
        app.publish("app2dev/" + std::string(k_device_id), testsupport::forward_drive_command());
    }
    std::this_thread::sleep_for(1s);
    const std::size_t before = harness::forward_calls(v);
    const auto watcher = watch();
    v.signal(SIGCONT);
    const auto back = wait_state(*watcher, "online", 20s);
    ASSERT_TRUE(back) << "the vehicle did not come back";
    EXPECT_GT(back->since, online.since) << "not a new connection";
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(harness::forward_calls(v), before) << "a command queued while the vehicle was away moved it";
    EXPECT_GE(harness::obey_time(v, k_device_id, broker_.port(), 15s).count(), 0) << "a fresh command is not obeyed";
}

}  // namespace
