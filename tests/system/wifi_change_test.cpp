// Wi-Fi changes as whole processes: the start-up check in each of its branches
// and the change command (2004) in each of its outcomes, across the reboots they
// end in. A reboot is the recording sudo's "reboot"; the test then starts the
// controller again on the same CAR_ROOT, as the machine would after a restart,
// and the next start-up check reports the outcome (3004) to the app. The
// controller keeps its real waits (about 15 s to the check, 15 s after every
// switch), so these tests take their time; they share nothing and run in parallel.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/broker.h"
#include "system/harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using harness::Options;
using harness::Vehicle;
using testsupport::Broker;
using testsupport::Message;
using testsupport::MqttClient;
using Args = std::vector<std::string>;

const std::string k_id = "LC0101A0000001";
const std::string k_conf = "/home/orangepi/car/master/device_wifi.conf";
const std::string k_profiles = "/etc/NetworkManager/system-connections/";
// Start-up takes about 15 s (the pause after the model set-up and the heartbeat's
// 5 s) and a switch adds 15 s or 30 s; the bounds leave room for a loaded machine.
constexpr auto k_to_check = 60s;
constexpr auto k_after_switch = 60s;

struct cjson_deleter {
    void operator()(cJSON *item) const { cJSON_Delete(item); }
};
using cjson_ptr = std::unique_ptr<cJSON, cjson_deleter>;

int message_type(const Message &m)
{
    cjson_ptr root(cJSON_Parse(m.payload.c_str()));
    const cJSON *type = cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), "head"), "message_type");
    return cJSON_IsNumber(type) ? type->valueint : -1;
}

struct Status {
    int status;
    std::string ssid;
    bool operator==(const Status &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Status &s) { return out << s.status << " on " << s.ssid; }

Options vehicle_options(int broker_port)
{
    Options o;
    o.device_id = k_id;
    o.env["CAR_MQTT_PORT"] = std::to_string(broker_port);
    return o;
}

// A vehicle with the scenario stand-ins for nmcli, iwgetid and ping, its broker,
// and the app listening on the pure topic and the heartbeat topic.
class WifiVehicle {
public:
    WifiVehicle() : v(vehicle_options(broker.port())), app(broker.port())
    {
        for (const char *tool : {"nmcli", "iwgetid", "ping"}) {
            const std::string link = v.root() + "/fakebin/" + tool;
            fs::remove(link);
            fs::create_symlink(CAR_SOURCE_DIR "/scripts/fakes/wifi-scenario", link);
        }
        app.subscribe(k_id);
        app.subscribe("dev2app/" + k_id);
    }

    // SSID, signal, password, internet, outcome ("ok"/"fail"), as wifi-scenario reads them.
    void networks(const std::vector<Args> &list)
    {
        std::string text;
        for (const Args &n : list) {
            for (std::size_t i = 0; i < n.size(); ++i) {
                text += (i ? "\t" : "") + n[i];
            }
            text += "\n";
        }
        scenario("wifi.networks", text);
    }
    void active(const std::string &ssid) { scenario("wifi.active", ssid); }
    std::string active() const { return read(v.fake_dir() + "/wifi.active"); }
    void profile(const std::string &ssid, const std::string &psk)
    {
        v.write_file(k_profiles + ssid + ".nmconnection", "[connection]\nid=" + ssid + "\n\n[wifi-security]\npsk=" + psk + "\n");
    }
    bool has_profile(const std::string &ssid) const { return fs::exists(v.root() + k_profiles + ssid + ".nmconnection"); }
    bool has_conf() const { return fs::exists(v.root() + k_conf); }
    std::string conf() const { return v.read_file(k_conf); }

    // The next 3004 reply, or nothing before the deadline.
    std::optional<Status> wait_status(std::chrono::milliseconds timeout)
    {
        auto m = app.wait_message(k_id, timeout, [](const Message &m) { return message_type(m) == 3004; });
        if (!m) {
            return std::nullopt;
        }
        cjson_ptr root(cJSON_Parse(m->payload.c_str()));
        const cJSON *body = cJSON_GetObjectItem(root.get(), "body");
        const cJSON *status = cJSON_GetObjectItem(body, "wifi_status");
        const char *ssid = cJSON_GetStringValue(cJSON_GetObjectItem(body, "wifi_ssid"));
        return Status{cJSON_IsNumber(status) ? status->valueint : -1, ssid ? ssid : "(none)"};
    }
    // The start-up check is over once the first heartbeat comes after it.
    bool wait_check_done(std::chrono::milliseconds timeout)
    {
        return app.wait_message("dev2app/" + k_id, timeout).has_value();
    }
    // A 3004 among the messages received so far.
    bool status_sent()
    {
        for (const Message &m : app.messages()) {
            if (m.topic == k_id && message_type(m) == 3004) {
                return true;
            }
        }
        return false;
    }

    void send_change(const std::string &ssid, const std::string &password)
    {
        app.publish("app2dev/" + k_id, R"({"head":{"message_type":2004},"body":{"wifi_ssid":")" + ssid +
                                           R"(","wifi_password":")" + password + R"("}})");
    }

    int reboots() const
    {
        int n = 0;
        for (const Args &call : v.fake_calls("sudo")) {
            n += call == Args{"reboot"};
        }
        return n;
    }
    bool wait_reboots(int count, std::chrono::milliseconds timeout)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (reboots() < count) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    // The machine restarts: the controller runs again on the same files. Messages
    // of the earlier run are forgotten.
    void restart()
    {
        log_mark_ = v.log_lines().size();
        v.restart();
        // what the killed run had still in flight is dropped too: the new run
        // sends nothing before its start-up pause is over
        std::this_thread::sleep_for(2s);
        app.clear();
    }
    // Log lines of the current run only.
    bool logged(const std::string &text) const
    {
        const std::vector<std::string> lines = v.log_lines();
        for (std::size_t i = log_mark_; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::vector<Args> connects() const
    {
        std::vector<Args> list;
        for (const Args &call : v.fake_calls("nmcli")) {
            if (call.size() >= 4 && call[0] == "dev" && call[1] == "wifi" && call[2] == "connect") {
                list.emplace_back(call.begin() + 3, call.end());
            }
        }
        return list;
    }
    std::vector<std::string> deleted_profiles() const
    {
        std::vector<std::string> list;
        for (const Args &call : v.fake_calls("nmcli")) {
            if (call.size() == 3 && call[0] == "connection" && call[1] == "delete") {
                list.push_back(call[2]);
            }
        }
        return list;
    }

    Broker broker;
    Vehicle v;
    MqttClient app;

private:
    void scenario(const std::string &name, const std::string &text) const
    {
        std::ofstream(v.fake_dir() + "/" + name, std::ios::binary | std::ios::trunc) << text;
    }
    static std::string read(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::size_t log_mark_ = 0;
};

const Args k_home = {"home", "80", "homepw", "yes"};
const Args k_home_offline = {"home", "80", "homepw", "no"};
const Args k_default = {"lurno", "70", "90817263", "yes"};

// ---- The start-up check ----

TEST(WifiStartupCheckTest, NoChangePendingOnTheDefaultNetworkReportsStatus0)
{
    WifiVehicle w;
    w.networks({k_home, k_default});
    w.active("lurno");
    w.v.start();
    EXPECT_EQ(w.wait_status(k_to_check), (Status{0, "lurno"}));
    EXPECT_TRUE(w.connects().empty());
}

TEST(WifiStartupCheckTest, NoChangePendingOnlineElsewhereDoesNothing)
{
    WifiVehicle w;
    w.networks({k_home, k_default});
    w.active("home");
    w.v.start();
    ASSERT_TRUE(w.wait_check_done(k_to_check));
    EXPECT_FALSE(w.status_sent());
    EXPECT_TRUE(w.connects().empty());
    EXPECT_FALSE(w.has_conf());
}

TEST(WifiStartupCheckTest, NoChangePendingOfflineOnTheDefaultNetworkOnlyLogs)
{
    WifiVehicle w;
    w.networks({k_home, {"lurno", "70", "90817263", "no"}});
    w.active("lurno");
    w.v.start();
    ASSERT_TRUE(w.wait_check_done(k_to_check));
    EXPECT_TRUE(w.logged("[DEBUG] 没有更改WiFi"));
    EXPECT_FALSE(w.status_sent());
    EXPECT_TRUE(w.connects().empty());
    EXPECT_FALSE(w.has_conf());
}

// Offline at start on another network: save it, move to the default network and
// forget the one left; the next start tries it again and, still without internet
// there, comes back to the default network keeping the saved file.
TEST(WifiStartupCheckTest, OfflineElsewhereMovesToTheDefaultAndRetriesAfterTheRestart)
{
    WifiVehicle w;
    w.networks({k_home_offline, k_default});
    w.active("home");
    w.profile("home", "homepw");
    w.v.start();
    ASSERT_TRUE(w.wait_check_done(k_to_check));
    EXPECT_FALSE(w.status_sent());
    EXPECT_EQ(w.conf(), "SSID=home\nPASSWORD=homepw\n");
    EXPECT_EQ(w.active(), "lurno");
    EXPECT_EQ(w.deleted_profiles(), Args{"home"});
    EXPECT_FALSE(w.has_profile("home"));

    w.restart();
    ASSERT_TRUE(w.wait_check_done(k_to_check + 15s));
    EXPECT_TRUE(w.logged("[DEBUG] 成功回朔到上次WiFi但没网回到默认wifi"));
    EXPECT_EQ(w.connects(), (std::vector<Args>{{"lurno", "password", "90817263"},
                                               {"home", "password", "homepw"},
                                               {"lurno", "password", "90817263"}}));
    EXPECT_EQ(w.active(), "lurno");
    EXPECT_EQ(w.conf(), "SSID=home\nPASSWORD=homepw\n");
    EXPECT_FALSE(w.status_sent());
}

TEST(WifiStartupCheckTest, ChangedNetworkWithoutInternetFallsBackToTheDefault)
{
    WifiVehicle w;
    w.networks({k_home, {"new", "60", "", "no"}, k_default});
    w.active("new");
    w.v.write_file(k_conf, "SSID=home\nPASSWORD=homepw\n");
    w.v.start();
    ASSERT_TRUE(w.wait_check_done(k_to_check + 10s));
    EXPECT_TRUE(w.logged("[DEBUG] WiFi无网切回"));
    EXPECT_EQ(w.active(), "lurno");
    EXPECT_FALSE(w.has_conf());
    EXPECT_FALSE(w.status_sent());
}

TEST(WifiStartupCheckTest, OnTheDefaultNetworkWithAChangePendingReturnsToTheSavedNetwork)
{
    WifiVehicle w;
    w.networks({k_home, k_default});
    w.active("lurno");
    w.profile("lurno", "90817263");
    w.v.write_file(k_conf, "SSID=home\nPASSWORD=homepw\n");
    w.v.start();
    ASSERT_TRUE(w.wait_check_done(k_to_check + 15s));
    EXPECT_TRUE(w.logged("[DEBUG] 成功回朔到上次WiFi"));
    EXPECT_EQ(w.connects(), (std::vector<Args>{{"home", "password", "homepw"}}));
    EXPECT_EQ(w.active(), "home");
    EXPECT_EQ(w.deleted_profiles(), Args{"lurno"});
    EXPECT_FALSE(w.has_conf());
    EXPECT_FALSE(w.status_sent());
}

TEST(WifiStartupCheckTest, OnTheDefaultNetworkWithAnUnreachableSavedNetworkStays)
{
    WifiVehicle w;
    w.networks({k_default});
    w.active("lurno");
    w.v.write_file(k_conf, "SSID=home\nPASSWORD=homepw\n");
    w.v.start();
    ASSERT_TRUE(w.wait_check_done(k_to_check));
    EXPECT_TRUE(w.logged("[DEBUG] 说明不止一次更换wifi过"));
    EXPECT_EQ(w.active(), "lurno");
    EXPECT_EQ(w.conf(), "SSID=home\nPASSWORD=homepw\n");
    EXPECT_FALSE(w.status_sent());
}

// ---- The change command, across the reboot ----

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
    EXPECT_FALSE(w.logged("newpw"));
    EXPECT_FALSE(w.logged("homepw"));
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
