// The change command's outcomes one by one, with its waits recorded instead of
// slept, and the lock that keeps a change from interleaving with the start-up
// check. The flows across a reboot run as whole processes (tests/system).
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/device_wifi_change.h"
#include "network/wifi_fakes.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::LogSession;
using testsupport::ScratchRoot;
using wifitest::Network;
using wifitest::WifiFakes;
using wifitest::WifiState;
using Args = std::vector<std::string>;

const std::string k_conf = "/home/orangepi/car/master/device_wifi.conf";

struct cjson_deleter {
    void operator()(cJSON *item) const { cJSON_Delete(item); }
};
using cjson_ptr = std::unique_ptr<cJSON, cjson_deleter>;

void receive(const std::string &body_json)
{
    cjson_ptr body(cJSON_Parse(body_json.c_str()));
    ASSERT_TRUE(body);
    wifi_change_recmqtt(body.get());
}

std::string status_text(int status, const std::string &ssid)
{
    return "{\"body\":{\"wifi_status\":" + std::to_string(status) + ",\"wifi_ssid\":\"" + ssid +
           "\"},\"head\":{\"message_type\":3004}}";
}

// The 3004 replies logged so far.
std::vector<std::string> replies(const LogSession &log)
{
    std::vector<std::string> found;
    for (const std::string &line : log.lines()) {
        const std::size_t at = line.find("[DEBUG] {\"body\":{\"wifi_status\"");
        if (at != std::string::npos) {
            found.push_back(line.substr(at + 8));
        }
    }
    return found;
}

struct ChangeCase {
    const char *name;
    std::vector<Network> in_range;  // besides "home" (active, saved) and the default "lurno"
    bool home_fails;
    bool no_nmcli;
    const char *body;
    std::vector<std::string> replies;
    int reboots;
    std::vector<int> waits;
    Args deleted_profiles;
    const char *conf_left;  // null: no saved-network file
    const char *active_after;
};

TEST(WifiChangeCommandTest, EveryOutcomeOfAChange)
{
    const std::string saved_home = "SSID=home\nPASSWORD=homepw\n";
    const ChangeCase cases[] = {
        {"joined, internet: reboot, the check after it reports",
         {{"new", 60, "newpw"}}, false, false, R"({"wifi_ssid":"new","wifi_password":"newpw"})",
         {}, 1, {15}, {"home"}, saved_home.c_str(), "new"},
        {"joined, no internet: back to the default network, status 8",
         {{"new", 60, "newpw", false}}, false, false, R"({"wifi_ssid":"new","wifi_password":"newpw","wifi_status":0})",
         {status_text(8, "lurno")}, 0, {15, 15}, {"new"}, nullptr, "lurno"},
        {"nmcli cannot start: status 4",
         {}, false, true, R"({"wifi_ssid":"new","wifi_password":"newpw"})",
         {status_text(4, "")}, 0, {15}, {}, saved_home.c_str(), "home"},
        {"no such network: status 5",
         {}, false, false, R"({"wifi_ssid":"ghost","wifi_password":"x"})",
         {status_text(5, "home")}, 0, {15}, {}, saved_home.c_str(), "home"},
        {"wrong password: status 6",
         {{"new", 60, "newpw"}}, false, false, R"({"wifi_ssid":"new","wifi_password":"guess"})",
         {status_text(6, "home")}, 0, {15}, {}, saved_home.c_str(), "home"},
        {"other failure: status 7 and reboot",
         {{"new", 60, "newpw", true, true}}, false, false, R"({"wifi_ssid":"new","wifi_password":"newpw"})",
         {status_text(7, "home")}, 1, {15}, {}, saved_home.c_str(), "home"},
        {"return fails too: status 7 and reboot",
         {{"new", 60, "newpw"}}, true, false, R"({"wifi_ssid":"new","wifi_password":"guess"})",
         {status_text(7, "home")}, 1, {15}, {}, saved_home.c_str(), "home"},
        {"the default network itself: forget the old one, reboot",
         {}, false, false, R"({"wifi_ssid":"lurno","wifi_password":"90817263"})",
         {}, 2, {15}, {"home", "home"}, nullptr, "lurno"},
    };
    for (const ChangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchRoot root;
        LogSession log(root);
        WifiFakes fakes;
        WifiState state;
        std::vector<Network> in_range = {{"home", 80, "homepw", true, c.home_fails}, {"lurno", 70, "90817263"}};
        in_range.insert(in_range.end(), c.in_range.begin(), c.in_range.end());
        fakes.networks(in_range);
        fakes.active("home");
        fakes.profile("home", "homepw");
        if (c.no_nmcli) {
            fakes.remove("nmcli");
        }

        receive(c.body);

        EXPECT_EQ(replies(log), c.replies);
        EXPECT_EQ(fakes.reboots(), c.reboots);
        EXPECT_EQ(wifitest::recorded_waits(), c.waits);
        EXPECT_EQ(fakes.deleted_profiles(), c.deleted_profiles);
        if (c.conf_left != nullptr) {
            EXPECT_EQ(root.read(k_conf), c.conf_left);
        } else {
            EXPECT_FALSE(fs::exists(root.path() + k_conf));
        }
        EXPECT_EQ(fakes.active(), c.active_after);
        EXPECT_FALSE(log.contains("newpw"));
        EXPECT_FALSE(log.contains("homepw"));
    }
}

TEST(WifiChangeCommandTest, ABodyWithoutSsidOrPasswordStringsDoesNothing)
{
    ScratchRoot root;
    LogSession log(root);
    WifiFakes fakes;
    WifiState state;
    for (const char *body : {R"({})", R"({"wifi_ssid":"new"})", R"({"wifi_password":"pw"})",
                             R"({"wifi_ssid":7,"wifi_password":"pw"})", R"({"wifi_ssid":"new","wifi_password":null})"}) {
        receive(body);
    }
    EXPECT_TRUE(fakes.calls("nmcli").empty());
    EXPECT_TRUE(fakes.calls("iwgetid").empty());
    EXPECT_TRUE(wifitest::recorded_waits().empty());
    EXPECT_FALSE(fs::exists(root.path() + k_conf));
}

// The first wait holds until released, so the start-up check stays inside its lock.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};
Gate s_gate;

void gated_wait(int s)
{
    wifitest::record_wait(s);
    std::unique_lock<std::mutex> lock(s_gate.mutex);
    if (!s_gate.entered) {
        s_gate.entered = true;
        s_gate.changed.notify_all();
        s_gate.changed.wait(lock, [] { return s_gate.released; });
    }
}

TEST(WifiChangeCommandTest, AChangeArrivingDuringTheStartupCheckWaitsForIt)
{
    ScratchRoot root;
    LogSession log(root);
    WifiFakes fakes;
    WifiState state;
    // Start-up on a changed network without internet: the check moves to the
    // default network and then waits 10 s.
    fakes.networks({{"new", 60, "", false}, {"lurno", 70, "90817263"}, {"cafe", 50}});
    fakes.active("new");
    root.write(k_conf, "SSID=home\nPASSWORD=homepw\n");
    g_wifi_sleep_s = gated_wait;

    std::thread check([] { wifi_change_sendmqtt_init(); });
    {
        std::unique_lock<std::mutex> lock(s_gate.mutex);
        ASSERT_TRUE(s_gate.changed.wait_for(lock, 30s, [] { return s_gate.entered; }));
    }
    std::atomic<bool> change_done{false};
    std::thread change([&] {
        receive(R"({"wifi_ssid":"cafe","wifi_password":"pw"})");
        change_done = true;
    });
    std::this_thread::sleep_for(500ms);
    const std::vector<Args> during = fakes.connects();
    const bool done_during = change_done;
    {
        std::lock_guard<std::mutex> lock(s_gate.mutex);
        s_gate.released = true;
    }
    s_gate.changed.notify_all();
    check.join();
    change.join();

    EXPECT_FALSE(done_during);
    EXPECT_EQ(during, (std::vector<Args>{{"lurno", "password", "90817263"}}));
    const std::vector<Args> expected = {{"lurno", "password", "90817263"}, {"cafe", "password", "pw"}};
    EXPECT_EQ(fakes.connects(), expected);
    EXPECT_EQ(wifitest::recorded_waits(), (std::vector<int>{10, 15}));
}

}  // namespace
