// The Wi-Fi change command (2004) and the scan (2003) as whole processes. A change
// often ends in a reboot, the recording sudo's "reboot": the test then starts the
// controller again on the same CAR_ROOT, as the machine would after a restart,
// and the next start-up check reports the outcome (3004). The controller keeps
// its real waits, so these tests take their time; they share nothing and run in
// parallel.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "system/wifi_vehicle.h"

namespace {

using namespace wifisystem;
using testsupport::Message;

struct cjson_deleter {
    void operator()(cJSON *item) const { cJSON_Delete(item); }
};
using cjson_ptr = std::unique_ptr<cJSON, cjson_deleter>;

TEST(WifiChangeTest, ANetworkWithInternetRebootsAndReportsStatus1AfterTheRestart)
{
    WifiVehicle w;
    w.networks({k_home, {"new", "60", "newpw", "yes"}, k_default});
    w.active("home");
    w.profile("home", "homepw");
    w.v.start();
    ASSERT_TRUE(w.wait_check_done(k_to_check));
    w.send_change("new", "newpw");
    ASSERT_TRUE(w.wait_reboots(1, k_after_switch));
    EXPECT_FALSE(w.status_sent());
    EXPECT_EQ(w.deleted_profiles(), Args{"home"});
    EXPECT_EQ(w.conf(), "SSID=home\nPASSWORD=homepw\n");

    w.restart();
    EXPECT_EQ(w.wait_status(k_to_check), (Status{1, "new"}));
    ASSERT_TRUE(w.wait_check_done(10s));
    EXPECT_FALSE(w.has_conf());
    for (const std::string &line : w.v.log_lines()) {  // both runs
        EXPECT_EQ(line.find("newpw"), std::string::npos) << line;
        EXPECT_EQ(line.find("homepw"), std::string::npos) << line;
    }
}

struct FailedChange {
    const char *name;
    Args home_later;  // the old network from the change on
    Args ssid_password;
    Status at_once;
    Status after_restart;
};

void PrintTo(const FailedChange &c, std::ostream *out) { *out << c.name; }

class WifiChangeNotTakenTest : public ::testing::TestWithParam<FailedChange> {};

// The new network is not joined and the device is back on the old one: status 5
// or 6 at once, and at the next start status 2 when the old network reaches the
// internet, else status 3 and the move to the default network (with a reboot).
TEST_P(WifiChangeNotTakenTest, IsSettledAtTheNextStart)
{
    const FailedChange &c = GetParam();
    WifiVehicle w;
    w.networks({k_home, {"new", "60", "newpw", "yes"}, k_default});
    w.active("home");
    w.profile("home", "homepw");
    w.v.start();
    ASSERT_TRUE(w.wait_check_done(k_to_check));
    w.networks({c.home_later, {"new", "60", "newpw", "yes"}, k_default});
    w.send_change(c.ssid_password[0], c.ssid_password[1]);
    EXPECT_EQ(w.wait_status(k_after_switch), c.at_once);
    EXPECT_EQ(w.active(), "home");
    EXPECT_EQ(w.conf(), "SSID=home\nPASSWORD=homepw\n");
    EXPECT_EQ(w.reboots(), 0);

    w.restart();
    EXPECT_EQ(w.wait_status(k_to_check), c.after_restart);
    if (c.after_restart.status == 3) {
        // saved again, moved to the default network, which answers: reboot
        ASSERT_TRUE(w.wait_reboots(1, k_after_switch));
        EXPECT_EQ(w.active(), "lurno");
        EXPECT_EQ(w.conf(), "SSID=home\nPASSWORD=homepw\n");
    } else {
        ASSERT_TRUE(w.wait_check_done(10s));
        EXPECT_FALSE(w.has_conf());
    }
}

INSTANTIATE_TEST_SUITE_P(WifiChangeTest, WifiChangeNotTakenTest,
                         ::testing::Values(FailedChange{"WrongPasswordOnline", k_home, {"new", "guess"}, {6, "home"}, {2, "home"}},
                                           FailedChange{"UnknownNetworkOffline", k_home_offline, {"ghost", "x"}, {5, "home"}, {3, "home"}}),
                         [](const ::testing::TestParamInfo<FailedChange> &info) { return std::string(info.param.name); });

TEST(WifiChangeTest, AFailedReturnReportsStatus7AndReboots)
{
    WifiVehicle w;
    w.networks({{"home", "80", "homepw", "yes", "fail"}, {"new", "60", "newpw", "yes"}, k_default});
    w.active("home");
    w.v.start();
    ASSERT_TRUE(w.wait_check_done(k_to_check));
    w.send_change("new", "guess");
    EXPECT_EQ(w.wait_status(k_after_switch), (Status{7, "home"}));
    ASSERT_TRUE(w.wait_reboots(1, 10s));
    EXPECT_TRUE(w.has_conf());

    // the machine comes back on the old network by itself
    w.restart();
    EXPECT_EQ(w.wait_status(k_to_check), (Status{2, "home"}));
}

TEST(WifiChangeTest, ANetworkWithoutInternetReportsStatus8FromTheDefaultNetwork)
{
    WifiVehicle w;
    w.networks({k_home, {"new", "60", "newpw", "no"}, k_default});
    w.active("home");
    w.profile("home", "homepw");
    w.v.start();
    ASSERT_TRUE(w.wait_check_done(k_to_check));
    w.send_change("new", "newpw");
    EXPECT_EQ(w.wait_status(k_after_switch), (Status{8, "lurno"}));
    EXPECT_EQ(w.reboots(), 0);
    EXPECT_FALSE(w.has_conf());
    EXPECT_EQ(w.deleted_profiles(), Args{"new"});
    EXPECT_TRUE(w.has_profile("home"));

    w.restart();
    EXPECT_EQ(w.wait_status(k_to_check), (Status{0, "lurno"}));
}

TEST(WifiChangeTest, TheDefaultNetworkItselfForgetsTheOldOneAndReboots)
{
    WifiVehicle w;
    w.networks({k_home, k_default});
    w.active("home");
    w.profile("home", "homepw");
    w.v.start();
    ASSERT_TRUE(w.wait_check_done(k_to_check));
    w.send_change("lurno", "90817263");
    ASSERT_TRUE(w.wait_reboots(1, k_after_switch));
    EXPECT_FALSE(w.has_profile("home"));
    EXPECT_FALSE(w.has_conf());

    w.restart();
    EXPECT_EQ(w.wait_status(k_to_check), (Status{0, "lurno"}));
}

TEST(WifiScanTest, TheAppGetsTheNetworksInRange)
{
    WifiVehicle w;
    w.networks({k_home, {"home", "45", "homepw", "yes"}, {"cafe: guest", "55", "", "yes"}, {"far", "30", "", "yes"}});
    w.active("cafe: guest");
    w.v.start();
    ASSERT_TRUE(w.wait_check_done(k_to_check));
    w.app.publish("app2dev/" + k_id, R"({"head":{"message_type":2003},"body":{}})");
    auto reply = w.app.wait_message(k_id, 20s, [](const Message &m) { return message_type(m) == 3003; });
    ASSERT_TRUE(reply);
    cjson_ptr root(cJSON_Parse(reply->payload.c_str()));
    const cJSON *body = cJSON_GetObjectItem(root.get(), "body");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(body, "current_connected")), "cafe: guest");
    const cJSON *list = cJSON_GetObjectItem(body, "available_wifi");
    ASSERT_EQ(cJSON_GetArraySize(list), 2);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetArrayItem(list, 0), "ssid")), "home");
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(list, 0), "strength")->valueint, 80);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetArrayItem(list, 1), "ssid")), "cafe: guest");
}

}  // namespace
