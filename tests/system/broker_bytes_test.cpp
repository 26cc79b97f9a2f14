// A broker that answers with bytes no broker should send: for a run of
// connections the vehicle's broker answers every CONNECT with a hostile byte
// sequence (4 KB of random bytes, or a packet whose properties the MQTT library
// cannot read), then a real broker takes its place. The controller must live
// through all of them, each end logged with what was wrong, and obey a drive
// command from the real broker.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/broker.h"
#include "support/fake_broker.h"
#include "system/drive_app.h"
#include "system/harness.h"

namespace {

using namespace std::chrono_literals;
using harness::Options;
using harness::Vehicle;
using testsupport::Broker;
using testsupport::FakeBroker;
using testsupport::MqttClient;

constexpr const char *k_device_id = "LC0101A0000031";
// The forward drive of model 0101 on its speed output.
constexpr const char *k_forward_call = "pwmWrite 21 68";

std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values) {
        out += static_cast<char>(v);
    }
    return out;
}

// An accepted session: CONNACK, no flags, reason 0, no properties.
const std::string k_connack_ok = bytes({0x20, 0x03, 0x00, 0x00, 0x00});

struct hostile_answer {
    const char *what;
    std::string bytes;  // empty: 4 KB of random bytes, new for every connection
};

// Each packet carries a property identifier the protocol does not define
// (0x00 or 0x04) where the library reads properties, in the packets that
// reach that reading before and after the session is accepted.
const std::vector<hostile_answer> k_answers = {
    {"random bytes", ""},
    {"CONNACK with property 0x00", bytes({0x20, 0x04, 0x00, 0x00, 0x01, 0x00})},
    {"AUTH with property 0x00", bytes({0xf0, 0x03, 0x00, 0x01, 0x00})},
    {"CONNACK whose property block is shorter than its first property",
     bytes({0x20, 0x07, 0x00, 0x00, 0x01, 0x21, 0x00, 0x0a, 0x00})},
    {"PUBLISH with property 0x04 after the session",
     k_connack_ok + bytes({0x30, 0x05, 0x00, 0x01, 'a', 0x01, 0x04})},
    {"SUBACK with property 0x00 after the session", k_connack_ok + bytes({0x90, 0x04, 0x00, 0x01, 0x01, 0x00})},
    {"DISCONNECT with property 0x00 after the session", k_connack_ok + bytes({0xe0, 0x03, 0x00, 0x01, 0x00})},
};
// Every answer twice (the random one with other bytes the second time).
const int k_hostile_connections = 2 * static_cast<int>(k_answers.size());

std::string answer(int connection)
{
    const hostile_answer &a = k_answers[static_cast<std::size_t>(connection) % k_answers.size()];
    if (!a.bytes.empty()) {
        return a.bytes;
    }
    std::mt19937 random(static_cast<unsigned>(connection) + 17u);
    std::string out(4096, '\0');
    for (char &c : out) {
        c = static_cast<char>(random() & 0xff);
    }
    return out;
}

TEST(BrokerBytesTest, HostileAnswersNeverEndTheControllerAndARealBrokerIsObeyedAfterThem)
{
    Broker broker;
    const int port = broker.port();
    broker.stop();  // the fake one takes its port first

    Options o;
    o.device_id = k_device_id;
    o.use_broker(port);
    // the shortest pauses between attempts, so that every answer comes in time
    o.env["CAR_MQTT_RECONNECT_MAX_S"] = "2";
    Vehicle v(o);
    {
        FakeBroker fake(answer, port);
        v.start();
        const auto deadline = std::chrono::steady_clock::now() + 70s;
        while (fake.answered() < k_hostile_connections && v.running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
        }
        const int answered = fake.answered();
        ASSERT_TRUE(v.running()) << "the controller ended after " << answered << " hostile answers, the last: "
                                 << k_answers[static_cast<std::size_t>(std::max(answered - 1, 0)) % k_answers.size()].what;
        ASSERT_GE(answered, k_hostile_connections) << "the controller stopped connecting";
    }
    // every end says what was wrong: the library's refusal of the packet, or
    // the broker's close
    std::size_t refused = 0;
    for (const std::string &line : v.log_lines()) {
        EXPECT_EQ(line.find("Success"), std::string::npos) << line;
        EXPECT_EQ(line.find("Unknown error"), std::string::npos) << line;
        refused += line.find(": malformed packet") != std::string::npos ||
                   line.find(": protocol error") != std::string::npos;
    }
    EXPECT_GE(refused, 1u) << "no packet refused by the library";

    broker.restart();
    MqttClient app(port);
    testsupport::DriveLoop drive(app, std::string("app2dev/") + k_device_id);
    EXPECT_NE(v.wait_trace(k_forward_call, 40s), "") << "no drive obeyed from the real broker";
    EXPECT_TRUE(v.running());
}

}  // namespace
