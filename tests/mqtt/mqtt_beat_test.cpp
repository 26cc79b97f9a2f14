// One telemetry tick at a time, in-process, against a real broker and the
// simulated chips: when a heartbeat is due, what it carries, when the alarm is
// evaluated, and the tank's angle stream with its rounding and its log.
#include "mqtt/mqtt_beat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/board_calls.h"
#include "control/device_init.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "mqtt/mqtt_init.h"
#include "mqtt/session_thread.h"
#include "sensors/INA226.h"
#include "sensors/softiic.h"
#include "sim_board.h"
#include "support/broker.h"
#include "support/scratch.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Broker;
using testsupport::Message;
using testsupport::MqttClient;
using testsupport::SessionThread;

constexpr const char *k_id = "LC0101B0000009";
// The same id goes into set_topics, so these strings must match the topics the session publishes
// on, or the drains below would see nothing.
const std::string k_dev2app = std::string("dev2app/") + k_id;
const std::string k_angle_topic = std::string("dev_rtinfo/") + k_id;

// Runs a real session thread against the test broker, while the test thread calls the tick
// functions itself, so the shared counters hold just what the test put there.
class BeatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The address must be in the settings before the session thread is created, because that
        // thread connects with it.
        g_settings.mqtt_host = "127.0.0.1";
        g_settings.mqtt_port = broker_.port();
        testsupport::set_topics(k_id);
        root_.write("/sys/class/thermal/thermal_zone0/temp", "40500\n");
        root_.write("/home/orangepi/car/master/version.conf", "v9.8.7");
        // The app subscribes before the session exists, so nothing the session publishes can be
        // missed.
        app_.subscribe(k_dev2app);
        app_.subscribe(k_id);
        app_.subscribe(k_angle_topic);
        g_mqtt_grc = 0;
        session_ = std::make_unique<SessionThread>();
        // A fatal failure in SetUp makes gtest skip the test body, but TearDown still runs.
        ASSERT_TRUE(connected(20s));
    }
    void TearDown() override
    {
        // The session goes first, so that it is gone when the counters, the model and the
        // simulated board are reset.
        session_.reset();
        g_devcontrol_exit_count = 0;
        g_heartbeat_count = 0;
        controltest::forget_model();
        sim::reset();
    }

    // The model's pins, the bus and the INA226 set up as at start, with these chips.
    static void board(int model, const sim::SensorValues &values)
    {
        controltest::start_model(model);
        sim::set_sensors(values);
        softiic_init();
        ina225_init();
        // Drops the calls made by the set-up itself, so that later checks see just what a tick
        // writes.
        sim::take_calls();
    }

    // Looks in the log every 20 ms. The log is read before the deadline, so a line already there
    // counts even with a zero timeout.
    bool connected(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!log_.has("DEBUG", "Connected to broker")) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Messages on the topic arriving within the wait, in order.
    std::vector<std::string> drain(const std::string &topic, std::chrono::milliseconds wait)
    {
        // Sleeps the whole wait before collecting. An empty result thus means nothing came in that
        // time, and a wait of 0 ms takes only what is already queued.
        std::this_thread::sleep_for(wait);
        std::vector<std::string> out;
        while (std::optional<Message> m = app_.wait_message(topic, 0ms)) {
            out.push_back(m->payload);
        }
        return out;
    }

    // Takes the recorded calls and keeps the writes to pins 16, 20 and 22, in order. Calls to
    // other pins are lost with them, so a test can't look for those afterwards.
    static std::vector<std::string> alarm_writes()
    {
        std::vector<std::string> out;
        for (const std::string &call : controltest::take_calls()) {
            // The space after the number keeps pin 16 from matching a longer number such as 160.
            for (const char *pin : {"digitalWrite 16 ", "digitalWrite 20 ", "digitalWrite 22 "}) {
                if (call.rfind(pin, 0) == 0) {
                    out.push_back(call);
                }
            }
        }
        return out;
    }

    // The order of the members matters: the log needs the scratch root and the app client needs
    // the broker's port. Destruction runs the other way round.
    testsupport::ScratchRoot root_;
    testsupport::LogSession log_{root_};
    Broker broker_;
    MqttClient app_{broker_.port()};
    std::unique_ptr<SessionThread> session_;
};

TEST_F(BeatTest, HeartbeatAfterThirtyTicksWithTheIdleAlarm)
{
    sim::SensorValues values;
    values.bus_voltage = 9.0;
    values.current = 0.25;
    board(101, values);

    // 29 ticks: nothing yet. The count is left as it was.
    g_heartbeat_count = k_heartbeat_after_ticks;
    // 6 is the lowest count that is taken as idle; the driven case below uses 5.
    g_devcontrol_exit_count = 6;
    mqtt_beat_wirte();
    EXPECT_EQ(g_heartbeat_count.load(), k_heartbeat_after_ticks);
    EXPECT_TRUE(drain(k_dev2app, 300ms).empty());
    EXPECT_TRUE(alarm_writes().empty());

    // 30 ticks, idle: the alarm with the voltage sent, then the heartbeat on both topics.
    g_heartbeat_count = k_heartbeat_after_ticks + 1;
    mqtt_beat_wirte();
    EXPECT_EQ(g_heartbeat_count.load(), 0);
    // The comparison covers order too: pin 20 is written before pin 16, and pin 22 not at all.
    EXPECT_EQ(alarm_writes(), (std::vector<std::string>{"digitalWrite 20 1", "digitalWrite 16 1"}));
    std::optional<Message> beat = app_.wait_message(k_dev2app, 5s);
    ASSERT_TRUE(beat);
    // The temperature file holds thousandths of a degree, so 40500 becomes 40.50. Voltage and
    // current are also written with two decimals.
    const std::string body_tail = R"(","ID":"app2dev/LC0101B0000009","V":"9.00","I":"0.25","Tem":"40.50°C",)"
                                  R"("version":"v9.8.7"},"head":{"message_type":1}})";
    // The ip value depends on the machine running the test, so only the text before and after it
    // is compared.
    EXPECT_EQ(beat->payload.rfind(R"({"body":{"ip":")", 0), 0u) << beat->payload;
    // The min keeps the start position from wrapping below zero when the payload is shorter than
    // the tail, which would make substr throw instead of failing the check.
    EXPECT_EQ(beat->payload.substr(beat->payload.size() - std::min(beat->payload.size(), body_tail.size())),
              body_tail);
    std::optional<Message> pure = app_.wait_message(k_id, 5s);
    ASSERT_TRUE(pure);
    EXPECT_EQ(pure->payload, beat->payload);
    EXPECT_TRUE(log_.has("DEBUG", beat->payload));

    // Driven (count 5 or less): the heartbeat goes out, the alarm is left alone.
    g_devcontrol_exit_count = 5;
    g_heartbeat_count = k_heartbeat_after_ticks + 1;
    mqtt_beat_wirte();
    EXPECT_TRUE(app_.wait_message(k_dev2app, 5s));
    EXPECT_TRUE(alarm_writes().empty());
    // A car sends no angle.
    EXPECT_TRUE(drain(k_angle_topic, 300ms).empty());
}

TEST_F(BeatTest, ConverterStandsInForAnAbsentIna226)
{
    sim::SensorValues values;
    values.ina226_present = false;
    // With 4.8 and 4.82 on the converter the message carries 12.00 and 5.02, so the readings are
    // converted before they are sent.
    values.adc[0] = 4.8;
    values.adc[1] = 4.82;
    board(101, values);
    g_heartbeat_count = k_heartbeat_after_ticks + 1;
    heartbeat_send();
    std::optional<Message> beat = app_.wait_message(k_dev2app, 5s);
    ASSERT_TRUE(beat);
    EXPECT_NE(beat->payload.find(R"("V":"12.00","I":"5.02",)"), std::string::npos) << beat->payload;
}

struct angle_case {
    double volts;
    const char *message;  // nullptr: nothing sent
};

TEST_F(BeatTest, TankAngleOnEveryTickRoundedToTwoDecimals)
{
    // 5 V stands for 360 degrees, that is 72 per volt: 1.2345 V gives 88.884, sent as 88.88. Whole
    // angles carry no decimals.
    const angle_case cases[] = {
        {2.5, R"({"type":"tank_angle","angle":180})"},
        {1.2345, R"({"type":"tank_angle","angle":88.88})"},
        {5.0, R"({"type":"tank_angle","angle":360})"},
        {0.0, nullptr},
    };
    for (int model : {202, 203}) {
        for (const angle_case &c : cases) {
            SCOPED_TRACE(std::to_string(model) + " at " + std::to_string(c.volts) + " V");
            sim::SensorValues values;
            values.adc[2] = c.volts;
            board(model, values);
            g_heartbeat_count = 0;  // no heartbeat due: the angle alone
            mqtt_beat_wirte();
            // The second tick shows that an unchanged angle is sent again.
            mqtt_beat_wirte();
            const std::vector<std::string> sent = drain(k_angle_topic, 300ms);
            std::vector<std::string> expected;
            if (c.message != nullptr) {
                expected = {c.message, c.message};
            }
            EXPECT_EQ(sent, expected);
            // No further wait is needed, since the drain above has already given a stray heartbeat
            // 300 ms to arrive.
            EXPECT_TRUE(drain(k_dev2app, 0ms).empty());
        }
    }

    // A missing converter reads all ones, a negative voltage: nothing is sent.
    sim::SensorValues absent;
    absent.ads1115_present = false;
    // A converter that was present would give 180 degrees here, so silence can only come from its
    // absence.
    absent.adc[2] = 2.5;
    board(203, absent);
    mqtt_beat_wirte();
    EXPECT_TRUE(drain(k_angle_topic, 300ms).empty());
}

TEST_F(BeatTest, EveryTwoHundredthAngleIsLogged)
{
    sim::SensorValues values;
    values.adc[2] = 2.5;
    board(203, values);
    const std::string text = R"({"type":"tank_angle","angle":180})";
    auto logged = [&] {
        int n = 0;
        for (const std::string &line : log_.lines()) {
            n += line.find("[DEBUG] " + text) != std::string::npos ? 1 : 0;
        }
        return n;
    };
    // Only the difference counts, so lines logged earlier don't disturb the result.
    const int before = logged();
    for (int i = 0; i < 200; ++i) {
        angle_mqtt_send();
    }
    // Any 200 messages in a row hold exactly one logged one.
    EXPECT_EQ(logged() - before, 1);
    // Only the log is thinned out; all 200 messages still reach the broker.
    EXPECT_EQ(drain(k_angle_topic, 500ms).size(), 200u);
}

}  // namespace
