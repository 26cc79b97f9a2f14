// What the session presents to the broker before it connects: the client id and
// the user name taken from the device id, and the warning about a broker beyond
// this machine reached without TLS.
#include "mqtt/mqtt_session_options.h"

#include <gtest/gtest.h>

#include <string>

#include "core/settings.h"
#include "mqtt/session_thread.h"
#include "support/scratch.h"

namespace {

class SessionOptionsTest : public ::testing::Test {
protected:
    SessionOptionsTest() : log_(root_) {}
    void SetUp() override
    {
        ASSERT_EQ(log_.init_result(), 0);
        testsupport::set_topics("LC0101A0000001");
    }
    void TearDown() override { testsupport::set_topics(""); }

    testsupport::ScratchRoot root_;
    testsupport::LogSession log_;
};

TEST_F(SessionOptionsTest, ClientIdAndTheIdUserNameFollowTheIdTheVehicleRunsUnder)
{
    g_settings.mqtt_username = "{id}";
    EXPECT_STREQ(mqtt_session_client_id(), "LC0101A0000001");
    EXPECT_EQ(mqtt_session_username(), "LC0101A0000001");

    // read afresh for every connection: a later id is the one used
    testsupport::set_topics("LC0202A0000002");
    EXPECT_STREQ(mqtt_session_client_id(), "LC0202A0000002");
    EXPECT_EQ(mqtt_session_username(), "LC0202A0000002");

    // only the whole text stands for the id
    g_settings.mqtt_username = "car-{id}";
    EXPECT_EQ(mqtt_session_username(), "car-{id}");
    g_settings.mqtt_username = "admin";
    EXPECT_EQ(mqtt_session_username(), "admin");

    // before the topics exist the broker is left to name the client
    testsupport::set_topics("");
    EXPECT_EQ(mqtt_session_client_id(), nullptr);
}

TEST_F(SessionOptionsTest, PlainTransportBeyondThisMachineIsWarnedAbout)
{
    struct Case {
        const char *host;
        bool tls;
        bool warned;
    };
    const Case cases[] = {
        {"127.0.0.1", false, false},     {"127.20.30.40", false, false}, {"localhost", false, false},
        {"::1", false, false},           {"[::1]", false, false},        {"10.0.0.2", false, true},
        {"broker.example.com", false, true}, {"128.0.0.1", false, true}, {"fd00::1", false, true},
        {"broker.example.com", true, false},
    };
    const std::string warning = "[WARN] 与代理 ";
    std::size_t seen = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.tls ? " with TLS" : " without TLS"));
        g_settings.mqtt_host = c.host;
        g_settings.mqtt_tls = c.tls;
        mqtt_session_warn_plain_transport();
        std::size_t now = 0;
        std::string last;
        for (const std::string &line : log_.lines()) {
            if (line.find(warning) != std::string::npos) {
                ++now;
                last = line;
            }
        }
        EXPECT_EQ(now, seen + (c.warned ? 1 : 0));
        if (c.warned && now > seen) {
            EXPECT_NE(last.find(std::string(c.host) + " 的连接未加密（CAR_MQTT_TLS=off）：命令和密码以明文传输"),
                      std::string::npos)
                << last;
        }
        seen = now;
    }
    g_settings.mqtt_host = "127.0.0.1";
    g_settings.mqtt_tls = false;
}

}  // namespace
