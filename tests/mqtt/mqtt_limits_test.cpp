// What the session takes from a real broker: a payload over the cap is dropped
// before it is parsed, with one warning a minute for its topic, and the commands
// after it go through; the packet cap announced in CONNECT keeps the broker from
// sending a bigger one at all.
#include "mqtt/mqtt_limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/settings.h"
#include "core/shared_state.h"
#include "mqtt/session_thread.h"
#include "support/broker.h"
#include "support/scratch.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Broker;
using testsupport::MqttClient;

constexpr const char *k_device_id = "LC0101A0000001";
const std::string k_app2dev = std::string("app2dev/") + k_device_id;
const std::string k_ser2dev = std::string("ser2dev/") + k_device_id;

// A well-formed envelope of the type, padded with a string member to the size:
// without the cap it would reach the dispatcher.
std::string envelope(int type, std::size_t size = 0)
{
    const std::string head = R"({"head":{"message_type":)" + std::to_string(type) + R"(},"body":{"pad":")";
    const std::string tail = R"("}})";
    const std::size_t pad = size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
    return head + std::string(pad, 'x') + tail;
}

class PayloadCapTest : public ::testing::Test {
protected:
    PayloadCapTest() : log_(root_) {}

    void SetUp() override
    {
        ASSERT_EQ(log_.init_result(), 0);
        testsupport::set_topics(k_device_id);
        g_settings.mqtt_host = "127.0.0.1";
        g_settings.mqtt_port = broker_.port();
        g_mqtt_grc = 0;
    }

    std::size_t count(const std::string &text) const
    {
        std::size_t n = 0;
        for (const std::string &line : log_.lines()) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    // Until the count of lines with the text reaches n; false at the deadline.
    bool wait_count(const std::string &text, std::size_t n, std::chrono::milliseconds timeout) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (count(text) < n) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Publishes a small envelope of the type until the dispatcher logs it.
    bool delivered(MqttClient &app, const std::string &topic, int type)
    {
        const std::string seen = "message_type: " + std::to_string(type);
        const std::size_t before = count(seen);
        for (int i = 0; i < 50; ++i) {
            app.publish(topic, envelope(type));
            if (wait_count(seen, before + 1, 300ms)) {
                return true;
            }
        }
        return false;
    }

    testsupport::ScratchRoot root_;
    testsupport::LogSession log_;
    Broker broker_;
};

const std::string k_refused = "收到过大的消息，已丢弃: ";

TEST_F(PayloadCapTest, PayloadOverTheCapIsDroppedWithOneWarningAMinuteForItsTopic)
{
    testsupport::SessionThread session;
    MqttClient app(broker_.port());
    ASSERT_TRUE(delivered(app, k_app2dev, 99)) << "the session never listened";

    const std::string big = envelope(95, 100 * 1024);
    app.publish(k_app2dev, big);
    ASSERT_TRUE(wait_count(k_refused + k_app2dev, 1, 10s)) << "no warning for a 100 KiB payload";
    EXPECT_TRUE(log_.contains(k_refused + k_app2dev + " (102400字节，上限65536字节)"));
    EXPECT_TRUE(delivered(app, k_app2dev, 96)) << "a command right after the big one was lost";
    app.publish(k_app2dev, envelope(94, k_mqtt_max_payload_bytes));
    EXPECT_TRUE(wait_count("message_type: 94", 1, 10s)) << "a payload of exactly the cap was refused";

    // the same topic within the minute: dropped without a word; another topic
    // has a warning of its own
    app.publish(k_app2dev, big);
    app.publish(k_ser2dev, big);
    ASSERT_TRUE(wait_count(k_refused + k_ser2dev, 1, 10s));
    EXPECT_TRUE(delivered(app, k_app2dev, 97));
    EXPECT_EQ(count(k_refused + k_app2dev), 1u) << "a second warning for the topic within the minute";
    EXPECT_EQ(count("message_type: 95"), 0u) << "a payload over the cap was parsed and dispatched";
}

TEST_F(PayloadCapTest, BrokerKeepsBackAMessageOverThePacketSizeTheSessionAnnounced)
{
    testsupport::SessionThread session;
    MqttClient app(broker_.port());
    ASSERT_TRUE(delivered(app, k_app2dev, 99));
    // past the announced packet size: mosquitto drops it for this client, so the
    // session never even reads it (no warning), and keeps taking commands
    app.publish(k_app2dev, envelope(95, k_mqtt_max_packet_bytes + 1024));
    EXPECT_TRUE(delivered(app, k_app2dev, 96));
    EXPECT_EQ(count(k_refused), 0u);
    EXPECT_EQ(count("message_type: 95"), 0u);
}

// The guard must never take a busy session for an oversized packet: a flood of
// commands with messages just under the packet size among them goes through on
// one connection.
TEST_F(PayloadCapTest, FloodWithLargeMessagesUnderThePacketSizeKeepsTheSession)
{
    testsupport::SessionThread session;
    MqttClient app(broker_.port());
    ASSERT_TRUE(delivered(app, k_app2dev, 99));
    const std::string small = envelope(93);
    const std::string large = envelope(93, k_mqtt_max_packet_bytes - 1024);
    for (int i = 0; i < 60000; ++i) {
        app.publish_unacked(k_app2dev, i % 2000 == 0 ? large : small);
        if (i % 1000 == 999) {
            std::this_thread::sleep_for(10ms);  // about 60,000 a second, as the broker takes them
        }
    }
    EXPECT_TRUE(delivered(app, k_app2dev, 92));
    EXPECT_EQ(count("代理发来的数据包超过"), 0u) << "the session was taken for one with an oversized packet";
    EXPECT_EQ(count("Connected to broker"), 1u);
    EXPECT_GE(count("message_type: 93"), 1000u);
}

}  // namespace
