// The whole controller against a real broker: credentials, both command topics, a
// drive command from the app to the board's output and back to neutral, the
// token refusal, where the server's verdict may come from, a retained reboot
// left on the broker, the reboot command, and a broker restart.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>

#include "support/broker.h"
#include "support/scratch.h"
#include "system/harness.h"

namespace {

using namespace std::chrono_literals;
using harness::Options;
using harness::Vehicle;
using harness::wait_subscribed;
using testsupport::Broker;
using testsupport::MqttClient;
using testsupport::unix_now;

// Besides naming the vehicle, this string is the topic the tests subscribe to in order to read
// what the vehicle publishes, such as its 3006 verification request.
constexpr const char *k_device_id = "LC0101A0000001";
const std::string k_app2dev = std::string("app2dev/") + k_device_id;
const std::string k_ser2dev = std::string("ser2dev/") + k_device_id;
// Start-up holds for 10 s after the model set-up before the topics exist.
constexpr auto k_start_wait = 40s;

// The token is on by default; passing false gives the message that the token gate turns down.
std::string drive(int mode, int val, bool with_token = true)
{
    return testsupport::drive_message(mode, val, with_token);
}

// A trace line starts with its time in seconds, ended by a space. Text that is no number makes
// std::stod throw, which gtest reports as a failure of the running test.
double trace_time(const std::string &line) { return std::stod(line.substr(0, line.find(' '))); }

class MqttVehicleTest : public ::testing::Test {
protected:
    // Gives the settings shared by these tests. A test that needs other credentials or a switch
    // edits the env map of the result before it builds the Vehicle from it.
    Options options_for(const Broker &broker)
    {
        Options o;
        o.device_id = k_device_id;
        o.use_broker(broker.port());
        return o;
    }
};

TEST_F(MqttVehicleTest, DriveCommandMovesTheCarAndTheIdleStopReturnsItToNeutral)
{
    Broker broker;
    MqttClient app(broker.port());
    // Subscribed before the vehicle starts, so that the verification request, which follows the
    // first command with a token, finds this client listening.
    app.subscribe(k_device_id);
    Vehicle v(options_for(broker));
    v.start();
    ASSERT_FALSE(v.wait_log("Connected to broker", k_start_wait).empty());
    // The connection log line alone does not show that the command topic is in place, so this
    // second wait comes before the first command whose effect is checked.
    ASSERT_TRUE(wait_subscribed(v, app, k_app2dev, 99));

    // Without a token nothing moves.
    app.publish(k_app2dev, drive(1, 100, false));
    // The refusal in the log shows that the command reached the vehicle and was turned down,
    // rather than being lost on the way.
    EXPECT_FALSE(v.wait_log("验证不通过", 10s).empty());

    app.publish(k_app2dev, drive(1, 100));
    // Mode 1 with value 100 shows up as 68 on pin 21, seven below the neutral 75.
    const std::string moved = v.wait_trace("pwmWrite 21 68", 10s);
    ASSERT_FALSE(moved.empty());
    // the first command with a token asks the server to confirm it
    auto request = app.wait_message(k_device_id, 10s, [](const testsupport::Message &m) {
        return m.payload.find(R"("message_type":3006)") != std::string::npos;
    });
    ASSERT_TRUE(request.has_value());
    EXPECT_NE(request->payload.find(R"("data":"app-token")"), std::string::npos);

    // Neutral (75 on pin 21) comes on the fifth idle tick after the last message.
    double drive_at = -1;
    // Both times stay at -1 until found. With 75 at 3.0 s, 68 at 12.0 s and 75 at 12.5 s, the
    // first 75 is skipped because no drive has been seen, and the difference comes out as 0.5 s.
    double neutral_at = -1;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (neutral_at < 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        // The whole trace is read again on each pass. A later 68 clears the neutral time, so what
        // remains is the first 75 after the last drive.
        for (const std::string &line : v.trace_lines()) {
            const std::string call = harness::trace_call(line);
            if (call == "pwmWrite 21 68") {
                drive_at = trace_time(line);
                neutral_at = -1;
            } else if (call == "pwmWrite 21 75" && drive_at > 0 && neutral_at < 0) {
                neutral_at = trace_time(line);
            }
        }
    }
    ASSERT_GT(neutral_at, 0) << "no neutral after the drive";
    // Five ticks in 0.5 s make a tick of 0.1 s. A drive landing just before a tick waits only four
    // full intervals, 0.4 s, and the bound sits slightly below that.
    EXPECT_GE(neutral_at - drive_at, 0.39);
    EXPECT_LE(neutral_at - drive_at, 1.5);  // 0.5 s on an idle machine
}

TEST_F(MqttVehicleTest, ConfiguredCredentialsAndTheServerTopicWork)
{
    Broker broker("car-fleet", "s3cret-Pw");
    MqttClient server(broker.port(), "car-fleet", "s3cret-Pw");
    Options o = options_for(broker);
    o.env["CAR_MQTT_USERNAME"] = "car-fleet";
    o.env["CAR_MQTT_PASSWORD"] = "s3cret-Pw";
    Vehicle v(o);
    v.start();
    ASSERT_FALSE(v.wait_log("Connected to broker", k_start_wait).empty());
    ASSERT_TRUE(wait_subscribed(v, server, k_ser2dev, 99));
    server.publish(k_ser2dev, drive(1, 100));
    EXPECT_FALSE(v.wait_trace("pwmWrite 21 68", 10s).empty());
    // Counted at the end, so the log lines of connecting, subscribing and driving are covered.
    EXPECT_EQ(harness::count_containing(v.log_lines(), "s3cret-Pw"), 0u);
}

// A refused login must lead to repeated attempts in a process that keeps running. Three failure
// lines are required, since a single one would not show a retry.
TEST_F(MqttVehicleTest, AWrongPasswordIsRefusedByTheBrokerAndRetried)
{
    Broker broker;
    Options o = options_for(broker);
    o.env["CAR_MQTT_PASSWORD"] = "not-the-password";
    Vehicle v(o);
    v.start();
    ASSERT_FALSE(v.wait_log("[FATAL] Connection failed", k_start_wait).empty());
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (harness::count_containing(v.log_lines(), "[FATAL] Connection failed") < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    // One snapshot serves the counts below, so they describe the same moment of the log.
    const std::vector<std::string> lines = v.log_lines();
    EXPECT_GE(harness::count_containing(lines, "[FATAL] Connection failed"), 3u);
    EXPECT_FALSE(v.wait_line_in_stderr("Connection failed with code", 1s).empty());
    EXPECT_EQ(harness::count_containing(lines, "Connected to broker"), 0u);
    EXPECT_EQ(harness::count_containing(lines, "not-the-password"), 0u);
    EXPECT_TRUE(v.running());
}

// One row of the verdict test. In the rows below, lifts is true when the answer comes on the
// server topic or the switch is on.
struct VerdictCase {
    // Also becomes the last part of the test's name, so it must be unique and made of letters and
    // digits.
    const char *name;
    bool on_server_topic;  // the accepting answer comes on ser2dev, else on app2dev
    bool any_topic;        // CAR_VERDICT_ANY_TOPIC=1
    bool lifts;            // the refusal is lifted by it
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// VerdictCase; without it a failure would print the struct's raw bytes.
void PrintTo(const VerdictCase &c, std::ostream *os) { *os << c.name; }

class VerdictTopicTest : public MqttVehicleTest, public ::testing::WithParamInterface<VerdictCase> {
protected:
    // Sends a drive command and tells whether it was obeyed (true) or refused by
    // the token gate (false); nullopt when neither shows in time.
    std::optional<bool> drive_outcome(Vehicle &v, MqttClient &app)
    {
        // The log keeps the lines of earlier commands, so both counts are taken before publishing
        // and only an increase decides. If one valTemp:100 is already there, a second is needed to
        // return true.
        const std::size_t obeyed = harness::count_containing(v.log_lines(), "valTemp:100");
        const std::size_t refused = harness::count_containing(v.log_lines(), "验证不通过");
        app.publish(k_app2dev, drive(1, 100));
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::vector<std::string> lines = v.log_lines();
            if (harness::count_containing(lines, "valTemp:100") > obeyed) {
                return true;
            }
            if (harness::count_containing(lines, "验证不通过") > refused) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        // An empty optional equals neither true nor false, so a command that gets no reaction
        // fails the caller's comparison whichever outcome it expects.
        return std::nullopt;
    }
};

// The server refuses the app's token; then an accepting answer with the latest
// request id arrives on one of the command topics. An app can read that id off
// the vehicle's pure topic: only the server's own topic may lift the refusal,
// unless the switch restores the rule that either topic may.
TEST_P(VerdictTopicTest, AnAcceptingAnswerLiftsARefusalOnlyFromTheServerTopic)
{
    const VerdictCase &c = GetParam();
    Broker broker;
    MqttClient app(broker.port());
    app.subscribe(k_device_id);
    Options o = options_for(broker);
    if (c.any_topic) {
        o.env["CAR_VERDICT_ANY_TOPIC"] = "1";
    }
    Vehicle v(o);
    v.start();
    ASSERT_FALSE(v.wait_log("Connected to broker", k_start_wait).empty());
    ASSERT_TRUE(wait_subscribed(v, app, k_app2dev, 99));

    // This first drive also triggers the 3006 request, whose id the answers below must carry.
    ASSERT_EQ(drive_outcome(v, app), std::optional<bool>(true)) << "a new token is trusted at once";
    auto request = app.wait_message(k_device_id, 20s, [](const testsupport::Message &m) {
        return m.payload.find(R"("message_type":3006)") != std::string::npos;
    });
    ASSERT_TRUE(request.has_value()) << "no verification request; broker:\n"
                                     << testsupport::read_file(broker.folder() + "/mosquitto.log") << "\nvehicle:\n"
                                     << testsupport::read_file(v.log_path());
    std::smatch id;
    // The pattern itself contains a parenthesis followed by a quote, hence the x delimiter on the
    // raw string. The match points into the request's payload, so request must outlive id.
    ASSERT_TRUE(std::regex_search(request->payload, id, std::regex(R"x("only_id":"([A-Za-z0-9]{10})")x")));
    // The answer is split around its status: "0" in the gap refuses the token and "1" accepts it,
    // with the same id both times.
    const std::string answer = R"({"head":{"message_type":2006},"body":{"status":")";
    const std::string tail = R"(","only_id":")" + id[1].str() + R"("}})";

    app.publish(k_ser2dev, answer + "0" + tail);
    ASSERT_FALSE(v.wait_log("获得验证c错误，禁止使用", 10s).empty());
    // The refusal has to be in force first; otherwise an obeyed drive at the end would not show
    // that the answer lifted anything.
    ASSERT_EQ(drive_outcome(v, app), std::optional<bool>(false)) << "the server's refusal holds";

    app.publish(c.on_server_topic ? k_ser2dev : k_app2dev, answer + "1" + tail);
    if (c.lifts) {
        EXPECT_FALSE(v.wait_log("获得验证正确", 10s).empty());
    } else {
        // Waiting for the discard line makes sure the answer has been handled before the last
        // drive tests its effect.
        EXPECT_FALSE(v.wait_log("[DEBUG] 消息类型2006只认验证服务的主题，来自" + k_app2dev + "的已丢弃", 10s).empty());
    }
    EXPECT_EQ(drive_outcome(v, app), std::optional<bool>(c.lifts));
}

INSTANTIATE_TEST_SUITE_P(Topics, VerdictTopicTest,
                         ::testing::Values(VerdictCase{"AppTopicIsIgnored", false, false, false},
                                           VerdictCase{"ServerTopicCounts", true, false, true},
                                           VerdictCase{"AppTopicCountsWithTheSwitch", false, true, true}),
                         [](const ::testing::TestParamInfo<VerdictCase> &info) { return std::string(info.param.name); });

TEST_F(MqttVehicleTest, ARetainedRebootLeftOnTheBrokerCausesNoReboot)
{
    Broker broker;
    MqttClient app(broker.port());
    // The final true marks the message as retained: the broker stores it and hands it over when
    // the vehicle subscribes later.
    app.publish(k_app2dev, R"({"head":{"message_type":2011},"body":{}})", true);
    app.publish(k_ser2dev, R"({"head":{"message_type":2011},"body":{}})", true);
    Vehicle v(options_for(broker));
    v.start();
    ASSERT_FALSE(v.wait_log("Connected to broker", k_start_wait).empty());
    ASSERT_TRUE(wait_subscribed(v, app, k_app2dev, 99));
    ASSERT_TRUE(wait_subscribed(v, app, k_ser2dev, 98));  // both retained messages were offered by now
    EXPECT_TRUE(v.fake_calls("sudo").empty());
    EXPECT_EQ(harness::count_containing(v.log_lines(), "重启成功"), 0u);
}

TEST_F(MqttVehicleTest, RebootCommandRunsSudoRebootAndNothingElse)
{
    Broker broker;
    MqttClient app(broker.port());
    Vehicle v(options_for(broker));
    v.start();
    ASSERT_FALSE(v.wait_log("Connected to broker", k_start_wait).empty());
    ASSERT_TRUE(wait_subscribed(v, app, k_app2dev, 99));
    app.publish(k_app2dev, R"({"head":{"message_type":2011},"body":{}})");
    ASSERT_FALSE(v.wait_log("重启成功", 10s).empty());
    // Compares the full list of calls, so a second sudo call or an extra argument fails as well.
    EXPECT_EQ(v.fake_calls("sudo"), (std::vector<std::vector<std::string>>{{"reboot"}}));
}

TEST_F(MqttVehicleTest, AfterABrokerRestartTheVehicleReconnectsAndObeys)
{
    Broker broker;
    Vehicle v(options_for(broker));
    v.start();
    ASSERT_FALSE(v.wait_log("Connected to broker", k_start_wait).empty());
    {
        // This client lives only in this block, so it is gone before its broker stops; a new one
        // is made after the restart.
        MqttClient app(broker.port());
        ASSERT_TRUE(wait_subscribed(v, app, k_app2dev, 99));
    }

    broker.stop();
    std::this_thread::sleep_for(1s);
    broker.restart();

    auto deadline = std::chrono::steady_clock::now() + k_start_wait;
    // The line from the first connection is still in the log, so only a second one proves the
    // reconnect.
    while (harness::count_containing(v.log_lines(), "Connected to broker") < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(harness::count_containing(v.log_lines(), "Connected to broker"), 2u);
    MqttClient app(broker.port());
    ASSERT_TRUE(wait_subscribed(v, app, k_app2dev, 98));
    app.publish(k_app2dev, drive(1, 100));
    EXPECT_FALSE(v.wait_trace("pwmWrite 21 68", 10s).empty());
    EXPECT_TRUE(v.running());
}

}  // namespace
