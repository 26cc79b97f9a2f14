// The MQTT session against a real broker: credentials, the two subscriptions,
// refused and unreachable brokers with the pause between attempts, retained
// messages, the rebuild after a broker restart, and publishing from other threads
// while clients come and go.
#include "mqtt/mqtt_init.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "core/shared_state.h"
#include "mqtt/mqtt_backoff.h"
#include "mqtt/session_thread.h"
#include "support/broker.h"
#include "support/scratch.h"
#include "support/temp_dir.h"
#include "system/harness.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Broker;
using testsupport::MqttClient;
using testsupport::SessionThread;

constexpr const char *k_device_id = "LC0101A0000001";
const std::string k_app2dev = std::string("app2dev/") + k_device_id;
const std::string k_ser2dev = std::string("ser2dev/") + k_device_id;

std::string envelope(int type) { return R"({"head":{"message_type":)" + std::to_string(type) + R"(},"body":{}})"; }

// Milliseconds of the day from a log line's time stamp ("2026-12-21 08:00:00.123 ...").
long long stamp_ms(const std::string &line)
{
    std::smatch m;
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\d (\d\d):(\d\d):(\d\d)\.(\d{3}) )");
    if (!std::regex_search(line, m, stamp)) {
        return -1;
    }
    return ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000 + std::stoll(m[4]);
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SessionTest : public ::testing::Test {
protected:
    SessionTest() : log_(root_) {}

    void SetUp() override
    {
        ASSERT_EQ(log_.init_result(), 0);
        testsupport::set_topics(k_device_id);
        g_mqtt_grc = 0;
    }

    // Records whose message part is exactly `message`.
    std::vector<std::string> records(const std::string &level, const std::string &message) const
    {
        std::vector<std::string> out;
        const std::string tail = "[" + level + "] " + message;
        for (const std::string &line : log_.lines()) {
            if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }

    bool wait_records(const std::string &level, const std::string &message, std::size_t count,
                      std::chrono::milliseconds timeout) const
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (records(level, message).size() < count) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Publishes the envelope of `type` on the topic until the dispatcher logs it:
    // the session subscribes right after connecting, a first message may come too early.
    bool delivered(MqttClient &client, const std::string &topic, int type, std::chrono::milliseconds timeout)
    {
        const std::string seen = "message_type: " + std::to_string(type);
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            client.publish(topic, envelope(type));
            if (wait_records("DEBUG", seen, 1, 300ms)) {
                return true;
            }
        }
        return false;
    }

    void use_broker(const Broker &broker, const std::string &user = "admin", const std::string &password = "qorvu")
    {
        g_settings.mqtt_host = "127.0.0.1";
        g_settings.mqtt_port = broker.port();
        g_settings.mqtt_username = user;
        g_settings.mqtt_password = password;
    }

    testsupport::ScratchRoot root_;
    testsupport::LogSession log_;
};

TEST_F(SessionTest, ConnectsWithTheConfiguredCredentialsAndListensOnBothTopics)
{
    Broker broker("fleet-7", "Pa55-word");
    use_broker(broker, "fleet-7", "Pa55-word");
    MqttClient app(broker.port(), "fleet-7", "Pa55-word");
    SessionThread session;

    ASSERT_TRUE(wait_records("DEBUG", "Connected to broker", 1, 20s));
    EXPECT_TRUE(delivered(app, k_app2dev, 99, 10s));
    EXPECT_TRUE(delivered(app, k_ser2dev, 98, 10s)) << "the server's topic feeds the same dispatcher";
    EXPECT_EQ(g_mqtt_grc.load(), 0);
    EXPECT_FALSE(log_.has("WARN", "mqtt fail ..."));
    // As the broker saw the session: the device id as client id, MQTT 5, clean
    // start, keepalive 60 s (the test's own clients carry names of their own).
    const std::string broker_log = read_text(broker.folder() + "/mosquitto.log");
    EXPECT_NE(broker_log.find(std::string("as ") + k_device_id + " (p5, c1, k60, u'fleet-7')"), std::string::npos)
        << broker_log;

    // A publish from another thread while the loop runs reaches the broker, QoS 0, not retained.
    app.subscribe("dev2app/probe");
    ASSERT_EQ(mqtt_publish("dev2app/probe", "hello"), MOSQ_ERR_SUCCESS);
    auto msg = app.wait_message("dev2app/probe", 10s);
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(msg->payload, "hello");
    EXPECT_FALSE(msg->retain);
    EXPECT_FALSE(log_.contains("Pa55-word"));
}

// "{id}" as the user name: the vehicle logs in under its device id, the name
// the broker's access list binds its topics to.
TEST_F(SessionTest, TheIdUserNameLogsInUnderTheDeviceId)
{
    Broker broker(k_device_id, "Pa55-word");
    use_broker(broker, "{id}", "Pa55-word");
    MqttClient app(broker.port(), k_device_id, "Pa55-word");
    SessionThread session;
    ASSERT_TRUE(wait_records("DEBUG", "Connected to broker", 1, 20s));
    EXPECT_TRUE(delivered(app, k_app2dev, 99, 10s));
    const std::string broker_log = read_text(broker.folder() + "/mosquitto.log");
    EXPECT_NE(broker_log.find(std::string("as ") + k_device_id + " (p5, c1, k60, u'" + k_device_id + "')"),
              std::string::npos)
        << broker_log;
}

// A long user name the broker refuses shows its first 64 bytes and its length.
TEST_F(SessionTest, ARefusedLongUserNameIsLoggedCut)
{
    Broker broker;
    const std::string user(200, 'u');
    use_broker(broker, user, "pw");
    testing::internal::CaptureStderr();
    {
        SessionThread session;
        ASSERT_TRUE(wait_records("FATAL", "Connection failed", 1, 20s));
    }
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log_.contains("[ERROR] 代理拒绝了用户名 " + std::string(64, 'u') + "...(已截断，全长200字节) 的登录"));
    EXPECT_FALSE(log_.contains(std::string(65, 'u')));
}

TEST_F(SessionTest, RefusedCredentialsAreRetriedWithAPauseAndLogged)
{
    Broker broker;
    use_broker(broker, "admin", "wrong-password");
    testing::internal::CaptureStderr();
    {
        SessionThread session;
        ASSERT_TRUE(wait_records("FATAL", "Connection failed", 3, 20s));
        EXPECT_NE(g_mqtt_grc.load(), 0);
        EXPECT_NE(mqtt_publish("dev2app/x", "y"), MOSQ_ERR_SUCCESS);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_search(err, std::regex("Connection failed with code 1[0-9]{2}\n"))) << err;

    EXPECT_FALSE(records("WARN", "mqtt fail ...").empty());
    EXPECT_FALSE(records("NOTICE", "清理成功").empty());
    EXPECT_TRUE(log_.contains("[WARN] mqtt loop error: "));
    // the refusal names the user name the broker turned away, never the password
    EXPECT_TRUE(log_.contains("[ERROR] 代理拒绝了用户名 admin 的登录（原因码 0x8")) << "0x86 or 0x87";
    EXPECT_FALSE(log_.contains("wrong-password"));
    // told once a minute, not at every attempt
    std::size_t told = 0;
    for (const std::string &line : log_.lines()) {
        told += line.find("代理拒绝了用户名") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(told, 1u);
    // each refusal is followed by a pause (random, at least 100 ms) before the next attempt
    std::vector<std::string> refusals = records("FATAL", "Connection failed");
    for (std::size_t i = 1; i < refusals.size(); ++i) {
        EXPECT_GE(stamp_ms(refusals[i]) - stamp_ms(refusals[i - 1]), k_mqtt_pause_min_ms - 5)
            << refusals[i - 1] << "\n" << refusals[i];
    }
}

TEST_F(SessionTest, UnreachableBrokerIsRetriedWithAFreshClientAfterAPause)
{
    g_settings.mqtt_host = "127.0.0.1";
    g_settings.mqtt_port = harness::unused_port();
    {
        SessionThread session;
        ASSERT_TRUE(wait_records("WARN", "mqtt fail ...", 3, 20s));
        EXPECT_NE(g_mqtt_grc.load(), 0);
    }
    std::vector<std::string> failures;
    for (const std::string &line : log_.lines()) {
        if (line.find("[WARN] Failed to connect to broker: ") != std::string::npos) {
            failures.push_back(line);
        }
    }
    ASSERT_GE(failures.size(), 3u);
    EXPECT_GE(records("NOTICE", "清理成功").size(), 3u);
    for (std::size_t i = 1; i < failures.size(); ++i) {
        EXPECT_GE(stamp_ms(failures[i]) - stamp_ms(failures[i - 1]), k_mqtt_pause_min_ms - 5)
            << failures[i - 1] << "\n" << failures[i];
    }
    EXPECT_TRUE(records("DEBUG", "Connected to broker").empty());
}

TEST_F(SessionTest, RetainedMessagesLeftOnTheBrokerAreIgnored)
{
    Broker broker;
    use_broker(broker);
    MqttClient app(broker.port());
    app.publish(k_app2dev, envelope(97), true);
    app.publish(k_ser2dev, envelope(96), true);

    SessionThread session;
    ASSERT_TRUE(wait_records("DEBUG", "Connected to broker", 1, 20s));
    EXPECT_TRUE(delivered(app, k_app2dev, 95, 10s));
    EXPECT_TRUE(delivered(app, k_ser2dev, 94, 10s));  // both retained messages were offered by now
    EXPECT_FALSE(log_.has("DEBUG", "message_type: 97"));
    EXPECT_FALSE(log_.has("DEBUG", "message_type: 96"));
}

TEST_F(SessionTest, BrokerRestartIsFollowedByReconnectionAndNewSubscriptions)
{
    Broker broker;
    use_broker(broker);
    SessionThread session;
    ASSERT_TRUE(wait_records("DEBUG", "Connected to broker", 1, 20s));

    broker.stop();
    std::this_thread::sleep_for(500ms);
    broker.restart();

    // the broker keeps no sessions: only new subscriptions bring messages again
    ASSERT_TRUE(wait_records("DEBUG", "Connected to broker", 2, 30s));
    MqttClient app(broker.port());
    EXPECT_TRUE(delivered(app, k_app2dev, 94, 10s));
    EXPECT_TRUE(delivered(app, k_ser2dev, 93, 10s));
}

// A subscription the library refuses (a topic holding wildcards) or the broker
// refuses (its access list) is an error in the log, and the session is built again
// and retried rather than left deaf.
TEST_F(SessionTest, TopicTheLibraryRefusesIsLoggedAndTheSessionRebuilt)
{
    Broker broker;
    use_broker(broker);
    testsupport::set_topics("AB0101+#CDEFGH");
    SessionThread session;
    ASSERT_TRUE(wait_records("DEBUG", "Connected to broker", 2, 20s));
    EXPECT_TRUE(log_.contains("[ERROR] 订阅失败: app2dev/AB0101+#CDEFGH ("));
    EXPECT_FALSE(records("WARN", "mqtt fail ...").empty());
    EXPECT_GE(records("NOTICE", "清理成功").size(), 1u) << "the client is rebuilt, not only reconnected";
}

// A "broker" that takes the TCP connection and never says a word, or hands each
// connection to `serve` on a thread of its own.
class SilentListener {
public:
    explicit SilentListener(void (*serve)(int conn) = nullptr)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            throw std::runtime_error("no listener");
        }
        port_ = ntohs(addr.sin_port);
        serve_ = serve;
        thread_ = std::thread([this] {
            for (;;) {
                const int conn = accept(fd_, nullptr, nullptr);
                if (conn < 0) {
                    return;
                }
                std::lock_guard<std::mutex> hold(mutex_);
                accepted_.push_back({conn, std::chrono::steady_clock::now()});
                if (serve_ != nullptr) {
                    servers_.emplace_back(serve_, conn);
                }
            }
        });
    }
    ~SilentListener()
    {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
        for (const auto &c : accepted_) {
            shutdown(c.first, SHUT_RDWR);
        }
        for (std::thread &t : servers_) {
            t.join();
        }
        for (const auto &c : accepted_) {
            close(c.first);
        }
    }
    int port() const { return port_; }
    std::vector<std::chrono::steady_clock::time_point> accepted() const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<std::chrono::steady_clock::time_point> times;
        for (const auto &c : accepted_) {
            times.push_back(c.second);
        }
        return times;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    void (*serve_)(int conn) = nullptr;
    std::thread thread_;
    std::vector<std::thread> servers_;
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::chrono::steady_clock::time_point>> accepted_;
};

TEST_F(SessionTest, BrokerThatNeverAnswersIsGivenUpAfterTenSecondsAndTheClientRebuilt)
{
    SilentListener silent;
    g_settings.mqtt_host = "127.0.0.1";
    g_settings.mqtt_port = silent.port();
    SessionThread session;
    auto deadline = std::chrono::steady_clock::now() + 40s;
    while (silent.accepted().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    const auto accepted = silent.accepted();
    ASSERT_GE(accepted.size(), 2u) << "no second attempt: the session waits for the keepalive";
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(accepted[1] - accepted[0]);
    EXPECT_GE(gap.count(), 9500);
    EXPECT_LE(gap.count(), 30000);
    EXPECT_EQ(records("WARN", "MQTT会话10秒内未建立，重建会话").size(), 1u);
    EXPECT_FALSE(records("WARN", "mqtt fail ...").empty());
    EXPECT_FALSE(records("NOTICE", "清理成功").empty());
}

// Reads one MQTT packet from the connection: its first byte and its body.
bool read_packet(int conn, unsigned char *type, std::vector<unsigned char> *body)
{
    auto read_exact = [conn](unsigned char *buf, size_t n) {
        for (size_t got = 0; got < n;) {
            const ssize_t r = read(conn, buf + got, n - got);
            if (r <= 0) {
                return false;
            }
            got += static_cast<size_t>(r);
        }
        return true;
    };
    if (!read_exact(type, 1)) {
        return false;
    }
    size_t len = 0;
    for (int shift = 0;; shift += 7) {
        unsigned char b = 0;
        if (!read_exact(&b, 1)) {
            return false;
        }
        len |= static_cast<size_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0) {
            break;
        }
    }
    body->assign(len, 0);
    return len == 0 || read_exact(body->data(), len);
}

// One connection of an MQTT 5 broker that takes the session and refuses every
// subscription (reason 0x87, not authorised).
void refuse_subscriptions(int conn)
{
    unsigned char type = 0;
    std::vector<unsigned char> body;
    while (read_packet(conn, &type, &body)) {
        if ((type & 0xf0) == 0x10) {  // CONNECT: accepted, no properties
            const unsigned char connack[] = {0x20, 0x03, 0x00, 0x00, 0x00};
            (void)!write(conn, connack, sizeof connack);
        } else if ((type & 0xf0) == 0x80 && body.size() >= 2) {  // SUBSCRIBE: one filter refused
            const unsigned char suback[] = {0x90, 0x04, body[0], body[1], 0x00, 0x87};
            (void)!write(conn, suback, sizeof suback);
        }
    }
}

// One connection of a broker that takes the session and then reads on without
// ever answering (no PINGRESP): a network cut as the vehicle sees it.
void accept_then_fall_silent(int conn)
{
    unsigned char type = 0;
    std::vector<unsigned char> body;
    while (read_packet(conn, &type, &body)) {
        if ((type & 0xf0) == 0x10) {
            const unsigned char connack[] = {0x20, 0x03, 0x00, 0x00, 0x00};
            (void)!write(conn, connack, sizeof connack);
        }
    }
}

// One connection of a broker that takes the session, starts a PUBLISH of 32
// bytes, sends 2 of them and closes.
void accept_then_truncate(int conn)
{
    unsigned char type = 0;
    std::vector<unsigned char> body;
    if (read_packet(conn, &type, &body)) {
        const unsigned char bytes[] = {0x20, 0x03, 0x00, 0x00, 0x00, 0x30, 0x20, 0x00, 0x01};
        (void)!write(conn, bytes, sizeof bytes);
    }
    shutdown(conn, SHUT_WR);
}

// A lost session says what happened, never the library's "Success" or
// "Unknown error.": a broker gone silent is a keepalive timeout, a packet cut
// short by the close a truncated packet.
TEST_F(SessionTest, ALossSaysWhatHappened)
{
    struct loss_case {
        void (*serve)(int conn);
        int keepalive_s;
        const char *reason;
    };
    for (const loss_case &c : {loss_case{accept_then_truncate, 60, "truncated packet"},
                               loss_case{accept_then_fall_silent, 5, "keepalive timeout"}}) {
        SCOPED_TRACE(c.reason);
        SilentListener broker(c.serve);
        g_settings.mqtt_host = "127.0.0.1";
        g_settings.mqtt_port = broker.port();
        g_settings.mqtt_keepalive_s = c.keepalive_s;
        const std::string lost = "[WARN] 与代理 127.0.0.1:" + std::to_string(broker.port()) + " 的连接中断: ";
        {
            SessionThread session;
            auto deadline = std::chrono::steady_clock::now() + 30s;
            while (!log_.contains(lost) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(50ms);
            }
        }
        EXPECT_TRUE(log_.contains(lost + c.reason));
        EXPECT_FALSE(log_.contains("Success"));
        EXPECT_FALSE(log_.contains("Unknown error"));
    }
    g_settings.mqtt_keepalive_s = 60;
}

// What refuse_connections answers every CONNECT with: this reason and, when the
// port is set, a Server Reference "127.0.0.1:<port>".
std::atomic<int> s_refusal_reason{0};
std::atomic<int> s_reference_port{0};

void refuse_connections(int conn)
{
    unsigned char type = 0;
    std::vector<unsigned char> body;
    while (read_packet(conn, &type, &body)) {
        if ((type & 0xf0) != 0x10) {
            continue;
        }
        std::vector<unsigned char> props;
        if (const int port = s_reference_port.load(); port != 0) {
            const std::string reference = "127.0.0.1:" + std::to_string(port);
            props = {0x1C, 0x00, static_cast<unsigned char>(reference.size())};  // Server Reference
            props.insert(props.end(), reference.begin(), reference.end());
        }
        std::vector<unsigned char> connack = {0x20, static_cast<unsigned char>(3 + props.size()), 0x00,
                                              static_cast<unsigned char>(s_refusal_reason.load()),
                                              static_cast<unsigned char>(props.size())};
        connack.insert(connack.end(), props.begin(), props.end());
        (void)!write(conn, connack.data(), connack.size());
    }
}

// A broker that is busy, over its quota or over its connection rate: the pause
// after it is drawn under the longest bound at once, not under the first second.
// One reason per process: the pauses' bound lives as long as the process.
class BusyBrokerTest : public SessionTest, public ::testing::WithParamInterface<int> {};

TEST_P(BusyBrokerTest, GetsTheLongestPauseAtOnce)
{
    s_refusal_reason = GetParam();
    s_reference_port = 0;
    SilentListener busy(refuse_connections);
    g_settings.mqtt_host = "127.0.0.1";
    g_settings.mqtt_port = busy.port();
    g_settings.mqtt_reconnect_max_s = 7;
    const std::string pause_line = "毫秒后连接代理 127.0.0.1:" + std::to_string(busy.port());
    {
        SessionThread session;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!log_.contains(pause_line) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
    }
    std::string first_pause;
    for (const std::string &line : log_.lines()) {
        if (first_pause.empty() && line.find(pause_line) != std::string::npos) {
            first_pause = line;
        }
    }
    ASSERT_FALSE(first_pause.empty()) << "no pause after the refusal";
    EXPECT_NE(first_pause.find("（上限 7000 毫秒）"), std::string::npos) << first_pause;
    EXPECT_NE(first_pause.find(mosquitto_reason_string(GetParam())), std::string::npos) << first_pause;
}

INSTANTIATE_TEST_SUITE_P(Reasons, BusyBrokerTest, ::testing::Values(0x89, 0x97, 0x9F));

// "Server moved" with a Server Reference: the next attempt goes to the broker
// it names, which is in no list of the vehicle's.
TEST_F(SessionTest, ABrokerThatNamesAnotherSendsTheNextAttemptThere)
{
    Broker broker;
    s_refusal_reason = 0x9D;
    s_reference_port = broker.port();
    SilentListener moved(refuse_connections);
    g_settings.mqtt_host = "127.0.0.1";
    g_settings.mqtt_port = moved.port();
    SessionThread session;
    ASSERT_TRUE(wait_records("DEBUG", "Connected to broker", 1, 20s));
    const std::string target = "127.0.0.1:" + std::to_string(broker.port());
    EXPECT_TRUE(log_.contains("[NOTICE] 改连代理 " + target + "（此前 127.0.0.1:" + std::to_string(moved.port()) +
                              "）: 代理指向"));
    EXPECT_TRUE(log_.contains("[INFO] 已连接代理 " + target));
    MqttClient app(broker.port());
    EXPECT_TRUE(delivered(app, k_app2dev, 92, 10s));
}

TEST_F(SessionTest, SubscriptionTheBrokerRefusesIsLoggedAndTheSessionRebuilt)
{
    SilentListener broker(refuse_subscriptions);
    g_settings.mqtt_host = "127.0.0.1";
    g_settings.mqtt_port = broker.port();
    SessionThread session;
    ASSERT_TRUE(wait_records("DEBUG", "Connected to broker", 2, 20s));
    EXPECT_TRUE(log_.has("ERROR", "代理拒绝了订阅，原因码 135"));
    EXPECT_FALSE(records("WARN", "mqtt fail ...").empty());
    EXPECT_GE(broker.accepted().size(), 2u);
}

// Clients created and destroyed on one thread while another publishes without a
// pause: no publish may touch a destroyed client (the sanitizers watch this).
TEST(SharedClientTest, PublishersNeverMeetADestroyedClient)
{
    testsupport::ScratchRoot root;
    EXPECT_EQ(mqtt_publish("dev2app/x", "y"), MOSQ_ERR_INVAL) << "no client: refused";

    std::atomic<bool> stop{false};
    std::atomic<int> refused{0}, unconnected{0}, other{0};
    std::thread publisher([&] {
        while (!stop) {
            int rc = mqtt_publish("dev2app/x", "y");
            (rc == MOSQ_ERR_INVAL ? refused : rc == MOSQ_ERR_NO_CONN ? unconnected : other)++;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(mqtt_init(), 0);
        if (i % 100 == 0) {
            // now and then the client stays until a publish has used it
            const int before = unconnected;
            auto deadline = std::chrono::steady_clock::now() + 2s;
            while (unconnected == before && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
        }
        mqtt_destroy_client();
        if (i % 100 == 50) {
            // and now and then no client stays until a publish has been refused
            const int before = refused;
            auto deadline = std::chrono::steady_clock::now() + 2s;
            while (refused == before && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
        }
    }
    stop = true;
    publisher.join();
    EXPECT_EQ(mosq, nullptr);
    EXPECT_EQ(other.load(), 0);
    EXPECT_GT(refused.load(), 0);
    EXPECT_GT(unconnected.load(), 0);
}

// The session parses a payload and hands the tree to the handler it was given,
// with the topic it came on; without a handler, or for a payload that is not
// JSON, nothing is handed on.
std::vector<std::string> s_handled;

int record_message(cJSON *root, const char *topic)
{
    char *text = cJSON_PrintUnformatted(root);
    s_handled.emplace_back(std::string(topic != nullptr ? topic : "<no topic>") + " " +
                           (text != nullptr ? text : "<unprintable>"));
    cJSON_free(text);
    return 0;
}

TEST(MessageHandlerTest, ParsedPayloadsGoToTheHandlerGivenAtStartUp)
{
    auto deliver = [](std::string payload, std::string topic = "app2dev/LC0101A0000001") {
        mosquitto_message m{};
        m.topic = topic.data();
        m.payload = payload.data();
        m.payloadlen = static_cast<int>(payload.size());
        on_message(nullptr, nullptr, &m);
    };
    s_handled.clear();
    mqtt_set_message_handler(nullptr);
    deliver(envelope(3));
    EXPECT_TRUE(s_handled.empty());

    mqtt_set_message_handler(record_message);
    deliver(envelope(3));
    deliver("not json");
    deliver(R"({"head": {"message_type": 2001}})", "ser2dev/LC0101A0000001");
    mqtt_set_message_handler(nullptr);
    EXPECT_EQ(s_handled,
              (std::vector<std::string>{R"(app2dev/LC0101A0000001 {"head":{"message_type":3},"body":{}})",
                                        R"(ser2dev/LC0101A0000001 {"head":{"message_type":2001}})"}));
}

}  // namespace
