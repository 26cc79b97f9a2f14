// The whole controller against a real broker: the heartbeat on both topics with
// the sensor file's battery, the thermal file and version.conf; the ADS1115
// fallback without an INA226; the turret-angle stream of a tank; the
// low-voltage alarm on the outputs, with and without the buzzer; the pause while
// the broker is away and the heartbeat right after the connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/broker.h"
#include "support/http_server.h"
#include "system/harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using harness::count_containing;
using harness::log_stamp_ms;
using harness::Options;
using harness::Vehicle;
using testsupport::Broker;
using testsupport::Message;
using testsupport::MqttClient;
using testsupport::http_answer;
using testsupport::LoopbackHttpServer;

// Start-up pauses 10 s after the model set-up, the heartbeat thread 5 s more,
// then 30 ticks of 100 ms gather before the first heartbeat.
constexpr auto k_first_heartbeat_wait = 60s;
constexpr const char *k_thermal = "/sys/class/thermal/thermal_zone0/temp";
constexpr const char *k_version = "/home/orangepi/car/master/version.conf";

struct json_deleter {
    void operator()(cJSON *tree) const { cJSON_Delete(tree); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

// The body's "ip" member of a heartbeat; nullopt when the payload is no heartbeat.
std::optional<std::string> heartbeat_ip(const std::string &payload)
{
    json_ptr root(cJSON_Parse(payload.c_str()));
    const cJSON *body = root ? cJSON_GetObjectItemCaseSensitive(root.get(), "body") : nullptr;
    const cJSON *ip = body ? cJSON_GetObjectItemCaseSensitive(body, "ip") : nullptr;
    if (!cJSON_IsString(ip)) {
        return std::nullopt;
    }
    return std::string(ip->valuestring);
}

// The exact text of a heartbeat: members in order, no white space.
std::string heartbeat_text(const std::string &ip, const std::string &id, const std::string &volts,
                           const std::string &amperes, const std::string &temperature,
                           const std::optional<std::string> &version)
{
    std::string body = R"({"ip":")" + ip + R"(","ID":"app2dev/)" + id + R"(","V":")" + volts + R"(","I":")" +
                       amperes + R"(","Tem":")" + temperature + "\"";
    if (version) {
        body += R"(,"version":")" + *version + "\"";
    }
    return R"({"body":)" + body + R"(},"head":{"message_type":1}})";
}

bool is_ipv4_text(const std::string &text)
{
    in_addr parsed{};
    return inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

Options vehicle_on(const Broker &broker, const std::string &id)
{
    Options o;
    o.device_id = id;
    o.use_broker(broker.port());
    return o;
}

// The index of the first trace line at or after `from` whose call is `call`,
// waiting up to the deadline; -1 if none came.
long wait_trace_call(const Vehicle &v, const std::string &call, std::size_t from, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const std::vector<std::string> lines = v.trace_lines();
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (harness::trace_call(lines[i]) == call) {
                return static_cast<long>(i);
            }
        }
        if (Clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(50ms);
    }
}

bool trace_has_call(const Vehicle &v, const std::string &call)
{
    for (const std::string &line : v.trace_lines()) {
        if (harness::trace_call(line) == call) {
            return true;
        }
    }
    return false;
}

TEST(TelemetryTest, CarSendsHeartbeatsOnBothTopicsThatFollowItsSensors)
{
    const std::string id = "LC0101A0000001";
    Broker broker;
    MqttClient app(broker.port());
    for (const std::string &topic : {"dev2app/" + id, id, "dev_rtinfo/" + id}) {
        app.subscribe(topic);
    }
    Options options = vehicle_on(broker, id);
    options.version = "v2.3.4";
    Vehicle v(options);
    v.write_file(k_thermal, "47250\n");
    v.write_sensors(R"({"bus_voltage": 12.0, "current": 0.5})");
    v.start();

    std::optional<Message> first = app.wait_message("dev2app/" + id, k_first_heartbeat_wait);
    ASSERT_TRUE(first) << "no heartbeat";
    const Clock::time_point first_at = Clock::now();
    const std::optional<std::string> ip = heartbeat_ip(first->payload);
    ASSERT_TRUE(ip) << first->payload;
    EXPECT_TRUE(ip->empty() || is_ipv4_text(*ip)) << *ip;
    EXPECT_EQ(first->payload, heartbeat_text(*ip, id, "12.00", "0.50", "47.25°C", "v2.3.4"));

    // The same text on the pure topic, right after.
    std::optional<Message> pure = app.wait_message(id, 5s);
    ASSERT_TRUE(pure);
    EXPECT_EQ(pure->payload, first->payload);

    // About every 3 s: 30 ticks of at least 100 ms each, plus the readings.
    Clock::time_point last = first_at;
    for (int n = 0; n < 3; ++n) {
        std::optional<Message> next = app.wait_message("dev2app/" + id, 15s);
        ASSERT_TRUE(next) << "heartbeat " << n + 2;
        const Clock::time_point at = Clock::now();
        const double gap_s = std::chrono::duration<double>(at - last).count();
        EXPECT_GT(gap_s, 2.5) << "heartbeat " << n + 2;
        EXPECT_LT(gap_s, 6.0) << "heartbeat " << n + 2;
        last = at;
        EXPECT_EQ(next->payload, heartbeat_text(heartbeat_ip(next->payload).value_or(""), id, "12.00", "0.50",
                                                "47.25°C", "v2.3.4"));
    }

    // New sensor and thermal values show in a later heartbeat.
    v.write_file(k_thermal, "51000\n");
    v.write_sensors(R"({"bus_voltage": 11.5, "current": 1.25})");
    std::optional<Message> changed = app.wait_message("dev2app/" + id, 15s, [&](const Message &m) {
        return m.payload.find(R"("V":"11.50","I":"1.25","Tem":"51.00°C")") != std::string::npos;
    });
    EXPECT_TRUE(changed) << "the heartbeat did not follow the sensor file";

    // A car has no turret.
    for (const Message &m : app.messages()) {
        EXPECT_NE(m.topic, "dev_rtinfo/" + id) << m.payload;
    }
}

// Without an INA226 the battery comes from ADS1115 channels 0 and 1 (x 5 / 2
// each); I = (channel 1 - channel 0) x 100. The converter turns 4.82 V into its
// nearest step, 4.8200625 V, hence 5.02 A. An empty version.conf leaves the
// version out; a missing thermal file leaves the temperature text as it was.
TEST(TelemetryTest, WithoutIna226TheBatteryIsReadOnTheConverter)
{
    const std::string id = "LC0101A0000002";
    Broker broker;
    MqttClient app(broker.port());
    app.subscribe("dev2app/" + id);
    Options options = vehicle_on(broker, id);
    options.version = "";
    Vehicle v(options);
    v.write_file(k_version, "");
    v.write_sensors(R"({"ina226_present": false, "adc": [4.8, 4.82, 0.0, 0.0]})");
    v.start();

    std::optional<Message> beat = app.wait_message("dev2app/" + id, k_first_heartbeat_wait);
    ASSERT_TRUE(beat) << "no heartbeat";
    const std::optional<std::string> ip = heartbeat_ip(beat->payload);
    ASSERT_TRUE(ip) << beat->payload;
    EXPECT_EQ(beat->payload, heartbeat_text(*ip, id, "12.00", "5.02", "", std::nullopt));
    EXPECT_NE(v.wait_log("[DEBUG] 获取cpu温度失败", 5s), "");
}

TEST(TelemetryTest, TankStreamsItsTurretAngleWhileTheSensorReadsAboveZero)
{
    const std::string id = "LC0202A0000001";
    const std::string angle_topic = "dev_rtinfo/" + id;
    const std::string k_angle_180 = R"({"type":"tank_angle","angle":180})";
    Broker broker;
    MqttClient app(broker.port());
    app.subscribe(angle_topic);
    app.subscribe("dev2app/" + id);
    Vehicle v(vehicle_on(broker, id));
    v.write_sensors(R"({"adc": [0.0, 0.0, 2.5, 0.0]})");
    v.start();

    std::optional<Message> angle = app.wait_message(angle_topic, k_first_heartbeat_wait);
    ASSERT_TRUE(angle) << "no angle message";
    EXPECT_EQ(angle->payload, k_angle_180);

    // One message per tick of 45 ms plus the reading (10 ms at least): dozens in
    // two seconds; a stream at the heartbeat's pace would give one or two.
    std::this_thread::sleep_for(2s);
    int streamed = 0;
    for (const Message &m : app.messages()) {
        if (m.topic == angle_topic) {
            EXPECT_EQ(m.payload, k_angle_180);
            ++streamed;
        }
    }
    EXPECT_GE(streamed, 10);
    EXPECT_LE(streamed, 2000 / 45 + 1);

    // Every 200th message goes to the log, not every one.
    const std::string logged = v.wait_log("[DEBUG] " + k_angle_180, 30s);
    EXPECT_NE(logged, "");
    int logged_count = 0;
    for (const std::string &line : v.log_lines()) {
        logged_count += line.find("] " + k_angle_180) != std::string::npos ? 1 : 0;
    }
    EXPECT_LE(logged_count, 3);

    // 0 V on the sensor: nothing is sent, the heartbeats go on.
    v.write_sensors(R"({"adc": [0.0, 0.0, 0.0, 0.0]})");
    std::this_thread::sleep_for(1s);
    app.clear();
    std::optional<Message> beat = app.wait_message("dev2app/" + id, 10s);
    EXPECT_TRUE(beat) << "heartbeats stopped";
    std::this_thread::sleep_for(1s);
    for (const Message &m : app.messages()) {
        EXPECT_NE(m.topic, angle_topic) << m.payload;
    }
}

// Idle since start (no command), so each heartbeat evaluates the alarm: at
// 9.0 V both indicators go high, the buzzer only when the settings service
// enables it; back at 12 V all three go low again.
TEST(TelemetryTest, LowBatteryRaisesAndClearsTheAlarm)
{
    Broker broker;
    LoopbackHttpServer settings(http_answer(200, R"({"errCode":0,"errMsg":"ok","data":{"enable_buzzer":true}})"));
    Vehicle quiet(vehicle_on(broker, "LC0101A0000003"));
    Options loud_options = vehicle_on(broker, "LC0101A0000004");
    loud_options.env["CAR_SETTINGS_SERVER"] = settings.authority();
    Vehicle loud(loud_options);
    for (Vehicle *v : {&quiet, &loud}) {
        v->write_sensors(R"({"bus_voltage": 9.0})");
        v->start();
    }

    for (Vehicle *v : {&quiet, &loud}) {
        const bool buzzer = v == &loud;
        SCOPED_TRACE(buzzer ? "buzzer enabled" : "buzzer disabled");
        const long warn_on = wait_trace_call(*v, "digitalWrite 16 1", 0, k_first_heartbeat_wait);
        ASSERT_GE(warn_on, 0) << "no alarm";
        // The critical indicator (and the buzzer) come before the warning one.
        EXPECT_TRUE(trace_has_call(*v, "digitalWrite 20 1"));
        EXPECT_EQ(trace_has_call(*v, "digitalWrite 22 1"), buzzer);
        EXPECT_NE(v->wait_log("[WARN] 换电警告", 1s), "");

        v->write_sensors(R"({"bus_voltage": 12.0})");
        const std::size_t after = static_cast<std::size_t>(warn_on) + 1;
        for (const char *call : {"digitalWrite 20 0", "digitalWrite 22 0", "digitalWrite 16 0"}) {
            EXPECT_GE(wait_trace_call(*v, call, after, 15s), 0) << call;
        }
    }
    EXPECT_EQ(settings.requests().size(), 1u);
}

// Telemetry pauses while the last connect failed, and its tick count goes on
// rising: the first tick after the broker comes back sends a heartbeat at once,
// not 30 ticks later.
TEST(TelemetryTest, NothingIsSentWhileTheBrokerIsAwayAndAHeartbeatFollowsTheConnection)
{
    const std::string heartbeat_record = R"([DEBUG] {"body":{"ip":")";
    Broker broker;
    broker.stop();
    Vehicle v(vehicle_on(broker, "LC0101A0000005"));
    v.start();
    ASSERT_NE(v.wait_log("thread_mqtt_beat start", k_first_heartbeat_wait), "");
    ASSERT_NE(v.wait_log("[WARN] Failed to connect to broker: ", 20s), "");

    // The thread's 5 s wait, then more than 30 ticks of 100 ms with every connect failing.
    std::this_thread::sleep_for(9s);
    EXPECT_EQ(count_containing(v.log_lines(), heartbeat_record), 0u) << "a heartbeat without a connection";
    EXPECT_EQ(count_containing(v.log_lines(), "Connected to broker"), 0u);

    broker.restart();
    const std::string connected = v.wait_log("Connected to broker", 30s);
    ASSERT_NE(connected, "");
    const std::string beat = v.wait_log(heartbeat_record, 10s);
    ASSERT_NE(beat, "");
    // At once: the connect's own tick or the next, 100 ms each; a count started
    // afresh would wait 3 s.
    EXPECT_LT(log_stamp_ms(beat) - log_stamp_ms(connected), 1500) << connected << "\n" << beat;
}

}  // namespace
