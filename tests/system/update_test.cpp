// The vehicle's side of an update against a real broker: with CAR_UPDATE on, a
// desired version retained on ota2dev/<id> is reported "pending" on dev_ota/<id>
// while the vehicle is driven and asked of the update unit (the request file,
// then systemctl start) only once it has been parked CAR_UPDATE_PARKED_S; the
// unit's state file is published as it changes; a downgrade and a malformed
// desired version are refused with nothing started; the health file says what
// the unit's gate reads. A broker whose ACL refuses the desired version leaves
// the vehicle connected and drivable. With CAR_UPDATE off none of it is
// subscribed or published.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/version.h"
#include "support/broker.h"
#include "support/fleet_broker.h"
#include "support/local_process.h"
#include "system/drive_app.h"
#include "system/harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using harness::Options;
using harness::Vehicle;
using testsupport::Broker;
using testsupport::Message;
using testsupport::MqttClient;

constexpr auto k_start_wait = 60s;  // the start-up's pauses, then the heartbeat thread's
constexpr int k_parked_s = 5;
constexpr const char *k_request = "/var/lib/car-master/update-request.json";
constexpr const char *k_state = "/var/lib/car-master/update.json";
constexpr const char *k_health = "/run/car-master/health.json";
constexpr const char *k_unit_start = "start\t--no-block\tcar-master-update.service";

struct tree_deleter {
    void operator()(cJSON *t) const { cJSON_Delete(t); }
};
using tree_ptr = std::unique_ptr<cJSON, tree_deleter>;

struct Report {
    std::string state, rollout, from, to, reason;
    long long since = -1;
};

// A dev_ota record, members checked in their order.
std::optional<Report> parse_report(const std::string &payload)
{
    tree_ptr root(cJSON_Parse(payload.c_str()));
    if (!root || !cJSON_IsObject(root.get())) {
        return std::nullopt;
    }
    const char *names[] = {"state", "rollout", "from", "to", "reason", "since"};
    const cJSON *item = root->child;
    for (const char *name : names) {
        if (item == nullptr || item->string == nullptr || std::string(item->string) != name) {
            return std::nullopt;
        }
        item = item->next;
    }
    if (item != nullptr) {
        return std::nullopt;
    }
    auto text = [&](const char *n) { return std::string(cJSON_GetObjectItemCaseSensitive(root.get(), n)->valuestring); };
    Report r{text("state"), text("rollout"), text("from"), text("to"), text("reason"),
             static_cast<long long>(cJSON_GetObjectItemCaseSensitive(root.get(), "since")->valuedouble)};
    return r;
}

bool file_exists(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

class UpdateTest : public ::testing::Test {
protected:
    explicit UpdateTest(const char *id) : id_(id)
    {
        options_.device_id = id_;
        options_.use_broker(broker_.port());
        options_.env["CAR_UPDATE_PARKED_S"] = std::to_string(k_parked_s);
    }

    std::string desired_topic() const { return "ota2dev/" + id_; }
    std::string report_topic() const { return "dev_ota/" + id_; }

    // The next report on the watcher's subscription that has this state.
    std::optional<Report> wait_report(MqttClient &watcher, const std::string &state, std::chrono::milliseconds timeout)
    {
        const auto m = watcher.wait_message(report_topic(), timeout, [&](const Message &msg) {
            const auto r = parse_report(msg.payload);
            return r && r->state == state;
        });
        if (!m) {
            return std::nullopt;
        }
        EXPECT_TRUE(m->retain);
        return parse_report(m->payload);
    }

    std::size_t unit_starts(const Vehicle &v) const
    {
        std::size_t n = 0;
        for (const auto &call : v.fake_calls("systemctl")) {
            std::string line;
            for (const auto &arg : call) {
                line += (line.empty() ? "" : "\t") + arg;
            }
            n += line == k_unit_start ? 1 : 0;
        }
        return n;
    }

    Broker broker_;
    Options options_;
    std::string id_;
};

class UpdateOnTest : public UpdateTest {
protected:
    UpdateOnTest() : UpdateTest("LC0101A0000291") { options_.env["CAR_UPDATE"] = "on"; }
};

TEST_F(UpdateOnTest, PendingWhileDrivenThenAskedOnceParkedAndTheUnitsStatePublished)
{
    MqttClient updater(broker_.port());
    updater.publish(desired_topic(), R"({"version":"99.0.0","rollout":"r20270105a","downgrade":false})", true);
    MqttClient watcher(broker_.port());
    watcher.subscribe(report_topic());
    MqttClient app(broker_.port());

    Vehicle v(options_);
    v.start();
    const auto pending = [&] {
        testsupport::DriveLoop driving(app, "app2dev/" + id_);
        const auto r = wait_report(watcher, "pending", k_start_wait);
        // driven on past the parked time: still pending, nothing asked
        std::this_thread::sleep_for(std::chrono::seconds(k_parked_s + 2));
        EXPECT_EQ(unit_starts(v), 0u) << "asked while driven";
        EXPECT_FALSE(file_exists(v.root() + k_request)) << "asked while driven";
        return r;
    }();
    const auto stopped = Clock::now();
    ASSERT_TRUE(pending) << "no pending report";
    EXPECT_EQ(pending->rollout, "r20270105a");
    EXPECT_EQ(pending->from, car_version());
    EXPECT_EQ(pending->to, "99.0.0");
    EXPECT_EQ(pending->reason, "");
    EXPECT_GT(pending->since, 0);

    // parked: asked once the parked time has passed since the last command, not before
    while (unit_starts(v) == 0 && Clock::now() - stopped < 30s) {
        if (Clock::now() - stopped < std::chrono::seconds(k_parked_s - 1)) {
            EXPECT_FALSE(file_exists(v.root() + k_request)) << "asked before the parked time";
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(unit_starts(v), 1u) << "the unit was not started once parked";
    EXPECT_GE(Clock::now() - stopped, std::chrono::seconds(k_parked_s - 1));
    tree_ptr request(cJSON_Parse(v.read_file(k_request).c_str()));
    ASSERT_TRUE(request) << v.read_file(k_request);
    EXPECT_STREQ(cJSON_GetObjectItem(request.get(), "version")->valuestring, "99.0.0");
    EXPECT_STREQ(cJSON_GetObjectItem(request.get(), "rollout")->valuestring, "r20270105a");
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(request.get(), "downgrade")));
    EXPECT_EQ(cJSON_GetObjectItem(request.get(), "health_s")->valueint, 120);
    EXPECT_EQ(cJSON_GetObjectItem(request.get(), "stable_s")->valueint, 60);

    // what the unit writes is what the vehicle says, with the unit's own time
    v.write_file(k_state, std::string(R"({"state":"downloading","rollout":"r20270105a","from":")") + car_version() +
                              R"(","to":"99.0.0","reason":"","since":1799118000,"step":"download","packages":["car-master"]})");
    const auto downloading = wait_report(watcher, "downloading", 10s);
    ASSERT_TRUE(downloading);
    EXPECT_EQ(downloading->since, 1799118000);
    EXPECT_EQ(downloading->to, "99.0.0");
    v.write_file(k_state, std::string(R"({"state":"rolled_back","rollout":"r20270105a","from":")") + car_version() +
                              R"(","to":"99.0.0","reason":"no heartbeat in 120 s","since":1799118100,"step":"rolled_back"})");
    const auto rolled_back = wait_report(watcher, "rolled_back", 10s);
    ASSERT_TRUE(rolled_back);
    EXPECT_EQ(rolled_back->reason, "no heartbeat in 120 s");
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(unit_starts(v), 1u) << "a rolled-back version asked again in the same rollout";

    // a client that comes now reads the last state at rest
    MqttClient late(broker_.port());
    late.subscribe(report_topic());
    const auto at_rest = late.wait_message(report_topic(), 5s);
    ASSERT_TRUE(at_rest);
    EXPECT_TRUE(at_rest->retain);
    EXPECT_EQ(parse_report(at_rest->payload)->state, "rolled_back");

    // the health file the unit's gate reads
    tree_ptr health(cJSON_Parse(v.read_file(k_health).c_str()));
    ASSERT_TRUE(health) << v.read_file(k_health);
    EXPECT_EQ(cJSON_GetObjectItem(health.get(), "pid")->valueint, v.pid());
    EXPECT_STREQ(cJSON_GetObjectItem(health.get(), "version")->valuestring, car_version());
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(health.get(), "broker_session")));
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(health.get(), "first_heartbeat")));
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(health.get(), "outputs_neutral")));
    EXPECT_GT(cJSON_GetObjectItem(health.get(), "started")->valuedouble, 0);
    EXPECT_GE(cJSON_GetObjectItem(health.get(), "updated")->valuedouble,
              cJSON_GetObjectItem(health.get(), "started")->valuedouble);
}

class UpdateRefusedTest : public UpdateTest {
protected:
    UpdateRefusedTest() : UpdateTest("LC0101A0000292") { options_.env["CAR_UPDATE"] = "on"; }
};

TEST_F(UpdateRefusedTest, ADowngradeAndAMalformedVersionAreRefusedWithNothingStarted)
{
    MqttClient updater(broker_.port());
    updater.publish(desired_topic(), R"({"version":"0.1.0","rollout":"r2","downgrade":false})", true);
    MqttClient watcher(broker_.port());
    watcher.subscribe(report_topic());

    Vehicle v(options_);
    v.start();
    const auto refused = wait_report(watcher, "failed", k_start_wait);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reason, "downgrade not allowed");
    EXPECT_EQ(refused->to, "0.1.0");
    EXPECT_EQ(refused->rollout, "r2");

    updater.publish(desired_topic(), R"({"version":"1.4 .0","rollout":"r3"})", true);
    const auto malformed = wait_report(watcher, "failed", 10s);
    ASSERT_TRUE(malformed);
    EXPECT_EQ(malformed->reason.rfind("malformed desired version: ", 0), 0u) << malformed->reason;

    // nothing wanted any more: idle
    updater.publish(desired_topic(), "", true);
    ASSERT_TRUE(wait_report(watcher, "idle", 10s));

    std::this_thread::sleep_for(std::chrono::seconds(k_parked_s + 1));
    EXPECT_EQ(unit_starts(v), 0u);
    EXPECT_FALSE(file_exists(v.root() + k_request));
}

class UpdateOffTest : public UpdateTest {
protected:
    UpdateOffTest() : UpdateTest("LC0101A0000293") {}
};

TEST_F(UpdateOffTest, NothingIsSubscribedOrPublished)
{
    MqttClient updater(broker_.port());
    updater.publish(desired_topic(), R"({"version":"99.0.0","rollout":"r1"})", true);
    MqttClient watcher(broker_.port());
    watcher.subscribe(report_topic());
    watcher.subscribe("dev2app/" + id_);

    Vehicle v(options_);
    v.start();
    ASSERT_TRUE(watcher.wait_message("dev2app/" + id_, k_start_wait)) << "no heartbeat";
    // parked well past the parked time, a desired version retained all along
    std::this_thread::sleep_for(std::chrono::seconds(k_parked_s + 3));
    for (const Message &m : watcher.messages()) {
        EXPECT_NE(m.topic, report_topic()) << m.payload;
    }
    EXPECT_EQ(unit_starts(v), 0u);
    EXPECT_FALSE(file_exists(v.root() + k_request));
    for (const std::string &line : v.log_lines()) {
        EXPECT_EQ(line.find("ota2dev"), std::string::npos) << line;
        EXPECT_EQ(line.find("更新"), std::string::npos) << line;
    }
    // the health file is written whatever the setting: a unit asked on the console reads it
    EXPECT_TRUE(file_exists(v.root() + k_health));
}

// The fleet's broker with an ACL that grants a vehicle neither ota2dev/<id> nor
// dev_ota/<id> (mosquitto 2.0 acknowledges the subscription and delivers
// nothing, and refuses the report): the vehicle stays on its one session,
// drivable, and its health file says the session is there.
TEST(UpdateAclTest, ABrokerThatGrantsNoUpdateTopicsLeavesTheVehicleConnectedAndDrivable)
{
    const std::string id = "LC0101A0000294";
    testsupport::FleetBrokerOptions fleet;
    fleet.accounts = {{id, "pw-car"}, {"app", "pw-app"}};
    fleet.acl_extra = "user app\ntopic write app2dev/" + id + "\ntopic read " + id + "\n";
    testsupport::FleetBroker broker(fleet);
    testsupport::ClientOptions app_options;
    app_options.port = broker.plain_port();
    app_options.user = "app";
    app_options.password = "pw-app";
    MqttClient app(app_options);

    Options o;
    o.device_id = id;
    o.use_broker(broker.plain_port());
    o.env["CAR_MQTT_USERNAME"] = "{id}";
    o.env["CAR_MQTT_PASSWORD"] = "pw-car";
    o.env["CAR_UPDATE"] = "on";
    Vehicle v(o);
    v.start();
    ASSERT_FALSE(v.wait_log("更新状态: idle", k_start_wait).empty()) << broker.log();
    ASSERT_TRUE(harness::wait_subscribed(v, app, "app2dev/" + id, 99));
    app.publish("app2dev/" + id, testsupport::drive_message(1, 100));
    EXPECT_FALSE(v.wait_trace("pwmWrite 21 68", 10s).empty()) << "not driven";
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return v.read_file(k_health).find("\"broker_session\":true") != std::string::npos; }, 20s))
        << v.read_file(k_health);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(harness::count_containing(v.log_lines(), "Connected to broker"), 1u) << "the session was rebuilt";
}

}  // namespace
