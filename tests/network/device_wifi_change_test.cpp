// The change command's outcomes one by one, with its waits recorded instead of
// slept, and the lock that keeps a change from interleaving with the start-up
// check. The flows across a reboot run as whole processes (tests/system).
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/delay.h"
#include "network/device_wifi_change.h"
#include "network/wifi_fakes.h"
#include "support/emulation.h"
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

// The path as the program knows it. ScratchRoot's read and write take it in this form; direct file
// system checks put root.path() in front.
const std::string k_conf = "/home/orangepi/car/master/device_wifi.conf";

// Lets unique_ptr free the tree on every way out, including the early return of a failing ASSERT.
struct cjson_deleter {
    void operator()(cJSON *item) const { cJSON_Delete(item); }
};
using cjson_ptr = std::unique_ptr<cJSON, cjson_deleter>;

// Hands over only the body, without the envelope, and returns when the whole change has run. A
// failing ASSERT leaves just this helper, not the test that called it.
void receive(const std::string &body_json)
{
    cjson_ptr body(cJSON_Parse(body_json.c_str()));
    ASSERT_TRUE(body);
    wifi_change_recmqtt(body.get());
}

// The exact compact text of a 3004 reply, members in the order they are added. Comparing whole
// strings also catches a changed order or an extra member.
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
        // The marker takes in the start of the body, so other debug lines do not match. "[DEBUG] "
        // is 8 characters long, so at + 8 is the opening brace and the copy is comparable with
        // status_text.
        const std::size_t at = line.find("[DEBUG] {\"body\":{\"wifi_status\"");
        if (at != std::string::npos) {
            found.push_back(line.substr(at + 8));
        }
    }
    return found;
}

// The debug lines of the procedures' own steps, in order ("ssid:%s" with its SSID).
std::vector<std::string> steps(const LogSession &log)
{
    // The messages that mark progress through a change or a check. A line counts only when its
    // whole message is one of these or begins with "ssid:", so unrelated debug output can change
    // without breaking the tests.
    static const std::vector<std::string> texts = {
        "文件已创建", "写入成功", "重启成功", "无网切回默认WiFi", "没有更改WiFi", "wifi更改成功", "WiFi无网切回",
        "说明不止一次更换wifi过", "成功回朔到上次WiFi", "成功回朔到上次WiFi但没网回到默认wifi",
        "wifi更改失败，继续使用原WiFi，可使用查询指令查询", "在WiFi更改失败情况下使用默认连接lurno"};
    std::vector<std::string> found;
    for (const std::string &line : log.lines()) {
        const std::size_t at = line.find("[DEBUG] ");
        if (at == std::string::npos) {
            continue;
        }
        const std::string message = line.substr(at + 8);
        if (message.rfind("ssid:", 0) == 0 || std::find(texts.begin(), texts.end(), message) != texts.end()) {
            found.push_back(message);
        }
    }
    return found;
}

// One change and everything it should leave behind. The start is the same each time: connected to
// "home", with its profile stored and "lurno" in range.
struct ChangeCase {
    const char *name;
    // In each network the fourth value tells whether it has internet and the fifth whether joining
    // it fails for another reason than the password.
    std::vector<Network> in_range;  // besides "home" (active, saved) and the default "lurno"
    bool home_fails;
    bool no_nmcli;
    const char *body;
    // Empty when the change ends in a reboot after success: the result is then reported by the
    // start-up check, not by the command.
    std::vector<std::string> replies;
    int reboots;
    std::vector<int> waits;
    Args deleted_profiles;
    const char *conf_left;  // null: no saved-network file
    const char *active_after;
    std::vector<std::string> steps;
};

TEST(WifiChangeCommandTest, EveryOutcomeOfAChange)
{
    // Has to outlive the table, which keeps pointers into this string.
    const std::string saved_home = "SSID=home\nPASSWORD=homepw\n";
    // Read one row as a path: "new" is joined but has no internet, so after the first 15 s wait
    // the procedure returns to "lurno" and waits 15 s again. It deletes the profile of "new",
    // removes the saved-network file and sends status 8 without a reboot. After a plain failure
    // there is one wait, and the file keeps "home".
    const ChangeCase cases[] = {
        {"joined, internet: reboot, the check after it reports",
         {{"new", 60, "newpw"}}, false, false, R"({"wifi_ssid":"new","wifi_password":"newpw"})",
         {}, 1, {15}, {"home"}, saved_home.c_str(), "new", {"文件已创建", "写入成功", "ssid:home", "重启成功"}},
        {"joined, no internet: back to the default network, status 8",
         {{"new", 60, "newpw", false}}, false, false, R"({"wifi_ssid":"new","wifi_password":"newpw","wifi_status":0})",
         {status_text(8, "lurno")}, 0, {15, 15}, {"new"}, nullptr, "lurno", {"文件已创建", "写入成功", "无网切回默认WiFi"}},
        {"nmcli cannot start: status 4",
         {}, false, true, R"({"wifi_ssid":"new","wifi_password":"newpw"})",
         {status_text(4, "")}, 0, {15}, {}, saved_home.c_str(), "home", {"文件已创建", "写入成功"}},
        {"no such network: status 5",
         {}, false, false, R"({"wifi_ssid":"ghost","wifi_password":"x"})",
         {status_text(5, "home")}, 0, {15}, {}, saved_home.c_str(), "home", {"文件已创建", "写入成功"}},
        {"wrong password: status 6",
         {{"new", 60, "newpw"}}, false, false, R"({"wifi_ssid":"new","wifi_password":"guess"})",
         {status_text(6, "home")}, 0, {15}, {}, saved_home.c_str(), "home", {"文件已创建", "写入成功"}},
        {"other failure: status 7 and reboot",
         {{"new", 60, "newpw", true, true}}, false, false, R"({"wifi_ssid":"new","wifi_password":"newpw"})",
         {status_text(7, "home")}, 1, {15}, {}, saved_home.c_str(), "home", {"文件已创建", "写入成功", "重启成功"}},
        {"return fails too: status 7 and reboot",
         {{"new", 60, "newpw"}}, true, false, R"({"wifi_ssid":"new","wifi_password":"guess"})",
         {status_text(7, "home")}, 1, {15}, {}, saved_home.c_str(), "home", {"文件已创建", "写入成功", "重启成功"}},
        {"the default network itself: forget the old one, reboot",
         {}, false, false, R"({"wifi_ssid":"lurno","wifi_password":"90817263"})",
         {}, 2, {15}, {"home", "home"}, nullptr, "lurno",
         {"文件已创建", "写入成功", "ssid:home", "重启成功", "ssid:home", "重启成功"}},
    };
    for (const ChangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Status 4 depends on the start of nmcli itself failing, so the case is passed over where
        // that cannot be seen.
        if (c.no_nmcli && !testsupport::spawn_reports_missing_program()) {
            continue;  // under an emulator a missing nmcli shows as its exit status 127 (emulation.h)
        }
        // Made anew for each case, root first because the log is built from it, so files, calls
        // and waits of one case cannot count in the next.
        ScratchRoot root;
        LogSession log(root);
        WifiFakes fakes;
        WifiState state;
        // "home" carries the case's failure flag: when it is set, the attempt to go back after a
        // wrong password fails as well, which turns status 6 into status 7 with a reboot.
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
        // The faked reboot returns, so the procedure runs on past the point where a real one would
        // end it. That is why changing to the default network counts 2 reboots and deletes "home"
        // twice.
        EXPECT_EQ(fakes.reboots(), c.reboots);
        EXPECT_EQ(wifitest::recorded_waits(), c.waits);
        EXPECT_EQ(fakes.deleted_profiles(), c.deleted_profiles);
        // A missing file and one with other content are different outcomes: the file is what tells
        // the next start-up check that a change was under way.
        if (c.conf_left != nullptr) {
            EXPECT_EQ(root.read(k_conf), c.conf_left);
        } else {
            EXPECT_FALSE(fs::exists(root.path() + k_conf));
        }
        EXPECT_EQ(fakes.active(), c.active_after);
        EXPECT_EQ(steps(log), c.steps);
        // The passwords belong in the saved file and in the nmcli arguments, never in the log.
        EXPECT_FALSE(log.contains("newpw"));
        EXPECT_FALSE(log.contains("homepw"));
    }
}

// Both members must be strings. The bodies cover each one missing, a number and a null, and all
// run against the same fakes because none may leave a trace.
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
    // Not even the current network is looked up, so the body is refused before the procedure's
    // first step.
    EXPECT_TRUE(fakes.calls("iwgetid").empty());
    EXPECT_TRUE(wifitest::recorded_waits().empty());
    EXPECT_FALSE(fs::exists(root.path() + k_conf));
}

// The letters in the names follow from the two inputs: A has no saved-network file, B has one that
// names another network than the active one, and C has one that names the active network.
struct CheckCase {
    const char *name;
    std::vector<Network> in_range;
    const char *active;
    const char *conf;  // null: no saved-network file
    std::vector<std::string> replies;
    std::vector<std::string> steps;
    std::vector<int> waits;
    int reboots;
    Args deleted_profiles;
    const char *conf_left;  // null: no saved-network file
    const char *active_after;
};

// Every branch of the start-up check in one process, with the waits recorded; the
// whole-process tests show the same flows across real restarts.
TEST(WifiStartupCheckUnitTest, EveryBranchOfTheCheck)
{
    // Kept alive for the whole test because the table points into it, both for the file at the
    // start and for the file expected at the end.
    const std::string saved_home = "SSID=home\nPASSWORD=homepw\n";
    const Network home{"home", 80, "homepw"};
    const Network home_offline{"home", 80, "homepw", false};
    const Network lurno{"lurno", 70, "90817263"};
    const Network lurno_offline{"lurno", 70, "90817263", false};
    // The file stays where the return to the saved network did not work out, so the next start
    // would take the same branch and try again. With "lurno" active and "home" saved but offline,
    // the check joins "home", waits 15 s, finds no internet, goes back to "lurno" and keeps the
    // file. If "home" is online, it stays there and removes the file.
    const CheckCase cases[] = {
        {"A: online elsewhere: nothing", {home, lurno}, "home", nullptr, {}, {}, {}, 0, {}, nullptr, "home"},
        {"A: online on the default network: status 0", {home, lurno}, "lurno", nullptr,
         {status_text(0, "lurno")}, {}, {}, 0, {}, nullptr, "lurno"},
        {"A: offline on the default network: only the log line", {home, lurno_offline}, "lurno", nullptr,
         {}, {"没有更改WiFi"}, {}, 0, {}, nullptr, "lurno"},
        {"A: offline elsewhere: save it, move to the default, forget it", {home_offline, lurno}, "home", nullptr,
         {}, {}, {}, 0, {"home"}, saved_home.c_str(), "lurno"},
        {"B: changed and online: status 1", {home, {"new", 60}, lurno}, "new", saved_home.c_str(),
         {status_text(1, "new")}, {"wifi更改成功"}, {}, 0, {}, nullptr, "new"},
        {"B: changed and offline: back to the default", {home, {"new", 60, "", false}, lurno}, "new",
         saved_home.c_str(), {}, {"WiFi无网切回"}, {10}, 0, {}, nullptr, "lurno"},
        {"B: on the default, the saved network answers: stay there", {home, lurno}, "lurno", saved_home.c_str(),
         {}, {"成功回朔到上次WiFi"}, {15}, 0, {"lurno"}, nullptr, "home"},
        {"B: on the default, the saved network is gone", {lurno}, "lurno", saved_home.c_str(),
         {}, {"说明不止一次更换wifi过"}, {}, 0, {}, saved_home.c_str(), "lurno"},
        {"B: on the default, the saved network has no internet", {home_offline, lurno}, "lurno",
         saved_home.c_str(), {}, {"成功回朔到上次WiFi但没网回到默认wifi"}, {15}, 0, {}, saved_home.c_str(), "lurno"},
        {"C: still on the saved network, online: status 2", {home, lurno}, "home", saved_home.c_str(),
         {status_text(2, "home")}, {"wifi更改失败，继续使用原WiFi，可使用查询指令查询"}, {}, 0, {}, nullptr, "home"},
        {"C: still on the saved network, offline: status 3 and the default network", {home_offline, lurno}, "home",
         saved_home.c_str(), {status_text(3, "home")},
         {"在WiFi更改失败情况下使用默认连接lurno", "文件已创建", "写入成功", "重启成功"}, {15}, 1, {},
         saved_home.c_str(), "lurno"},
    };
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchRoot root;
        LogSession log(root);
        WifiFakes fakes;
        WifiState state;
        fakes.networks(c.in_range);
        fakes.active(c.active);
        fakes.profile("home", "homepw");
        // Both networks have a stored profile, so a deletion shows up whichever of them the branch
        // forgets.
        fakes.profile("lurno", "90817263");
        if (c.conf != nullptr) {
            root.write(k_conf, c.conf);
        }

        // Captured only to keep the message out of the test output; the text is thrown away below.
        testing::internal::CaptureStderr();  // the no-file case says so there
        // The result is 0 in every branch, also when the vehicle ends up offline, so the outcome
        // has to be judged by the replies and the state left behind.
        EXPECT_EQ(wifi_change_sendmqtt_init(), 0);
        testing::internal::GetCapturedStderr();

        // Several branches send nothing and can only be told apart by their steps, waits and final
        // network.
        EXPECT_EQ(replies(log), c.replies);
        EXPECT_EQ(steps(log), c.steps);
        EXPECT_EQ(wifitest::recorded_waits(), c.waits);
        EXPECT_EQ(fakes.reboots(), c.reboots);
        EXPECT_EQ(fakes.deleted_profiles(), c.deleted_profiles);
        if (c.conf_left != nullptr) {
            EXPECT_EQ(root.read(k_conf), c.conf_left);
        } else {
            EXPECT_FALSE(fs::exists(root.path() + k_conf));
        }
        EXPECT_EQ(fakes.active(), c.active_after);
        EXPECT_FALSE(log.contains("homepw"));
    }
}

// The first wait holds until released, so the start-up check stays inside its lock.
struct Gate {
    // Guards both flags. The check's thread sets entered and the test sets released, and each side
    // waits on the same condition for the other's flag.
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};
// Outside the test because gated_wait is a plain function and has no other way to reach it. The
// flags are never set back, so the gate works once in a process.
Gate s_gate;

// Stands in for the sleep. The wait is recorded before blocking, so the list keeps the order in
// which the waits began.
void gated_wait(int s)
{
    wifitest::record_wait(s);
    std::unique_lock<std::mutex> lock(s_gate.mutex);
    // Only the first wait is held. The change's own 15 s wait comes later and passes straight
    // through.
    if (!s_gate.entered) {
        s_gate.entered = true;
        s_gate.changed.notify_all();
        // Waiting gives up the mutex, so the test can see entered and set released. The predicate
        // covers a wake-up without a cause as well as a release that came first.
        s_gate.changed.wait(lock, [] { return s_gate.released; });
    }
}

// Holds the check in its wait, starts a change, and looks at what has happened before and after
// the release. If the two could interleave, "cafe" would be joined while the check was still busy
// with "lurno".
TEST(WifiChangeCommandTest, AChangeArrivingDuringTheStartupCheckWaitsForIt)
{
    ScratchRoot root;
    LogSession log(root);
    WifiFakes fakes;
    WifiState state;
    // Start-up on a changed network without internet: the check moves to the
    // default network and then waits 10 s.
    fakes.networks({{"new", 60, "", false}, {"lurno", 70, "90817263"}, {"cafe", 50}});
    // Together with the saved "home" below, this is the branch for a changed network that is
    // offline.
    fakes.active("new");
    root.write(k_conf, "SSID=home\nPASSWORD=homepw\n");
    // Set before either thread starts, so both use it.
    g_sleep_s = gated_wait;

    std::thread check([] { wifi_change_sendmqtt_init(); });
    {
        std::unique_lock<std::mutex> lock(s_gate.mutex);
        // The change must not start earlier: only once the check has reached its wait is it
        // certain to hold the lock.
        ASSERT_TRUE(s_gate.changed.wait_for(lock, 30s, [] { return s_gate.entered; }));
    }
    std::atomic<bool> change_done{false};
    std::thread change([&] {
        receive(R"({"wifi_ssid":"cafe","wifi_password":"pw"})");
        change_done = true;
    });
    // Time for a change that does not wait for the lock to show itself by connecting or finishing.
    std::this_thread::sleep_for(500ms);
    // Taken before the release and judged only after both threads have ended, so that a failed
    // expectation cannot leave the check blocked.
    const std::vector<Args> during = fakes.connects();
    const bool done_during = change_done;
    {
        std::lock_guard<std::mutex> lock(s_gate.mutex);
        s_gate.released = true;
    }
    // Called after the mutex is given up, so the woken thread can take it at once.
    s_gate.changed.notify_all();
    check.join();
    change.join();

    EXPECT_FALSE(done_during);
    // Up to here only the check has connected, to the default network.
    EXPECT_EQ(during, (std::vector<Args>{{"lurno", "password", "90817263"}}));
    const std::vector<Args> expected = {{"lurno", "password", "90817263"}, {"cafe", "password", "pw"}};
    EXPECT_EQ(fakes.connects(), expected);
    // The 10 s belong to the check and the 15 s to the change, so the change did its waiting after
    // the check had done its own.
    EXPECT_EQ(wifitest::recorded_waits(), (std::vector<int>{10, 15}));
}

}  // namespace
