// The Wi-Fi manager against scenario-driven stand-ins of nmcli, iwgetid and ping:
// the scan answer, the connect classification, the return to the previous
// network, the internet test, profile deletion, and outside values reaching the
// tools as single, untouched arguments.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "network/device_wifi_change.h"
#include "network/wifi_manager.h"
#include "network/wifi_process.h"
#include "network/wifi_fakes.h"
#include "support/emulation.h"
#include "support/scratch.h"

namespace {

using testsupport::LogSession;
using testsupport::ScratchRoot;
using wifitest::Network;
using wifitest::WifiFakes;
using wifitest::WifiState;
using Args = std::vector<std::string>;

// Lets cjson_ptr own a parsed tree: cJSON_Delete frees the root with all its children, so items
// looked up in the tree are borrowed and must not outlive it.
struct cjson_deleter {
    void operator()(cJSON *item) const { cJSON_Delete(item); }
};
using cjson_ptr = std::unique_ptr<cJSON, cjson_deleter>;

class WifiManagerTest : public ::testing::Test {
protected:
    ScratchRoot root;
    LogSession log{root};
    WifiFakes fakes;
    WifiState state;
};

// The 3003 reply of one scan, parsed; the listed networks as (ssid, strength).
struct ScanReply {
    // Stays empty when the scan gave no reply, which is how a test tells that apart from a reply
    // listing no networks.
    std::string text;
    std::string current;
    std::vector<std::pair<std::string, int>> listed;
};

// Calls scan_wifi_reply() and takes the reply apart into plain values, so no test has to free
// cJSON memory itself.
ScanReply scan()
{
    ScanReply reply;
    char *text = scan_wifi_reply();
    if (text == nullptr) {
        return reply;
    }
    reply.text = text;
    // The caller owns the reply. The text has been copied by now, so the parsing below works on
    // the copy.
    cJSON_free(text);
    cjson_ptr root(cJSON_Parse(reply.text.c_str()));
    const cJSON *body = cJSON_GetObjectItemCaseSensitive(root.get(), "body");
    reply.current = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(body, "current_connected"));
    const cJSON *entry = nullptr;
    // Entries are taken in the order of the reply, so comparing `listed` also checks the sorting.
    // A missing array gives no rounds.
    cJSON_ArrayForEach(entry, cJSON_GetObjectItemCaseSensitive(body, "available_wifi"))
    {
        reply.listed.emplace_back(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(entry, "ssid")),
                                  cJSON_GetObjectItemCaseSensitive(entry, "strength")->valueint);
    }
    return reply;
}

TEST_F(WifiManagerTest, ScanListsEachNamedNetworkOnceFromFiftyUpStrongestFirst)
{
    // "twice" must be listed once, with 70 rather than 40. "weak" (40) and "forty-nine" (49) fall
    // below the limit while "fifty" at exactly 50 stays. The nameless network is dropped despite
    // its 95, and the colon and backslash of the fourth survivor must come through as they are.
    fakes.networks({{"twice", 40}, {"twice", 70}, {"weak", 40}, {"fifty", 50}, {"forty-nine", 49},
                    {"", 95}, {"a:b\\c", 80}, {"top", 100}});
    fakes.active("fifty");
    ScanReply reply = scan();
    ASSERT_FALSE(reply.text.empty());
    EXPECT_EQ(reply.current, "fifty");
    const std::vector<std::pair<std::string, int>> expected = {{"top", 100}, {"a:b\\c", 80}, {"twice", 70}, {"fifty", 50}};
    EXPECT_EQ(reply.listed, expected);
    // the one formatted reply of the system; body before head, type 3003
    EXPECT_NE(reply.text.find("\n\t"), std::string::npos);
    EXPECT_LT(reply.text.find("\"body\""), reply.text.find("\"head\""));
    cjson_ptr parsed(cJSON_Parse(reply.text.c_str()));
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(parsed.get(), "head"), "message_type");
    ASSERT_TRUE(cJSON_IsNumber(type));
    EXPECT_EQ(type->valueint, 3003);
}

TEST(WifiSortTest, SignalOrderIsTheSecondMinusTheFirstWithoutWrapping)
{
    // A positive result sorts the second network first. INT_MAX - INT_MIN does not fit an int and
    // would wrap to -1, turning the order round, so it is held at INT_MAX. In the last row -1 -
    // INT_MAX is exactly INT_MIN and needs no limiting.
    const struct {
        int first;
        int second;
        int result;
    } cases[] = {
        {40, 70, 30},
        {70, 40, -30},
        {55, 55, 0},
        {INT_MIN, INT_MAX, INT_MAX},  // numbers a scan line may carry: the sign stays right
        {INT_MAX, -1, INT_MIN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.second));
        const wifi_info_t first{"a", c.first};
        const wifi_info_t second{"b", c.second};
        EXPECT_EQ(cmp_signal_desc(&first, &second), c.result);
    }
}

TEST_F(WifiManagerTest, ScanKeepsAtMostAHundredNetworks)
{
    std::vector<Network> list;
    for (int i = 0; i < 100; ++i) {
        list.push_back({"net" + std::to_string(i), 60});
    }
    list.push_back({"latecomer", 99});  // a new SSID beyond the hundredth is dropped
    list.push_back({"net7", 90});       // a known one is still raised
    fakes.networks(list);
    ScanReply reply = scan();
    ASSERT_EQ(reply.listed.size(), 100u);
    // 90 beats the 60 of the others, so the late duplicate did update the stored entry. Had
    // "latecomer" been kept, its 99 would stand here instead.
    EXPECT_EQ(reply.listed.front(), (std::pair<std::string, int>{"net7", 90}));
    for (const auto &[ssid, strength] : reply.listed) {
        EXPECT_NE(ssid, "latecomer");
    }
}

TEST_F(WifiManagerTest, CurrentConnectedRepeatsTheLastActiveNetwork)
{
    fakes.networks({{"home", 80}, {"cafe", 60}});
    EXPECT_EQ(scan().current, "");  // never seen
    fakes.active("home");
    EXPECT_EQ(scan().current, "home");
    // With no active network the scan still names "home": the last name seen stays until another
    // one replaces it. WifiState empties it before each test, hence the "" of the first scan.
    fakes.active("");
    EXPECT_EQ(scan().current, "home");
}

TEST_F(WifiManagerTest, ActiveSsidHoldingAColonIsReadWhole)
{
    // Both halves look like a yes/no field, so a reader that splits at the colon would return only
    // a part of this name.
    fakes.networks({{"no:yes", 80}});
    fakes.active("no:yes");
    get_current_wifi();
    EXPECT_STREQ(current_ssid, "no:yes");
}

TEST_F(WifiManagerTest, ScanThatCannotStartSendsNothing)
{
    CAR_SKIP_UNLESS_SPAWN_REPORTS_MISSING_PROGRAM();
    fakes.remove("nmcli");
    // Failure to start is a null reply, not an empty list. scan_wifi_json() then logs the error
    // and no reply.
    EXPECT_EQ(scan_wifi_reply(), nullptr);
    scan_wifi_json();
    EXPECT_TRUE(log.has("ERROR", "{\"error\": \"无法执行扫描命令\"}"));
    EXPECT_FALSE(log.contains("available_wifi"));
}

// One canned nmcli answer and what connect_wifi must make of it: the return code, and the level
// and text of the log line.
struct Classification {
    const char *output;
    int code;
    const char *level;
    const char *message;
};

TEST_F(WifiManagerTest, ConnectOutputIsClassifiedByTheFirstMatchingTest)
{
    // The order of the tests shows in the fifth row: its output holds both the missing-network and
    // the wrong-password text, and the missing network wins with -2. Output that matches none of
    // them gives -4 and is quoted in the message.
    const Classification cases[] = {
        {"Device 'wlan0' successfully activated with 'uuid'.\n", 0, "DEBUG", "✅ 已成功连接到：cafe"},
        {"Error: No network with SSID 'cafe' found.\n", -2, "WARN", "❌ 连接失败：Wi-Fi 'cafe' 不存在。"},
        {"Error: (7) Secrets were required, but not provided.\n", -3, "WARN", "❌ 连接失败：密码错误。"},
        {"Error: 802-11-wireless-security.psk: incorrect password\n", -3, "WARN", "❌ 连接失败：密码错误。"},
        {"No network with SSID 'cafe' found; incorrect password\n", -2, "WARN", "❌ 连接失败：Wi-Fi 'cafe' 不存在。"},
        {"Error: Timeout expired.", -4, "ERROR", "❌ 连接失败，未知错误：Error: Timeout expired."},
    };
    for (const Classification &c : cases) {
        SCOPED_TRACE(c.output);
        // Replaces the scenario with a fixed answer for this row. Rows that fail exit with 4, the
        // successful one with 0.
        fakes.generic("nmcli", c.output, c.code == 0 ? 0 : 4);
        EXPECT_EQ(connect_wifi("cafe", "pw"), c.code);
        EXPECT_TRUE(log.has(c.level, c.message));
    }
    EXPECT_TRUE(log.has("DEBUG", "🔌 正在连接 Wi-Fi：cafe..."));
}

TEST_F(WifiManagerTest, ConnectReadsNmcliErrorsFromStandardError)
{
    fakes.networks({{"cafe", 70, "right"}});
    EXPECT_EQ(connect_wifi("cafe", "wrong"), -3);  // the stand-in writes its errors on stderr
    EXPECT_EQ(connect_wifi("elsewhere", "x"), -2);
    EXPECT_EQ(connect_wifi("cafe", "right"), 0);
    // The two failed attempts left no network active; only the accepted password changes it.
    EXPECT_EQ(fakes.active(), "cafe");
    EXPECT_EQ(fakes.connects().front(), (Args{"cafe", "password", "wrong"}));
}

// One switch attempt: the networks in range, the target, the network to return to, and the connect
// calls expected in order. The return attempt is the entry without a password.
struct FallbackCase {
    const char *name;
    std::vector<Network> in_range;
    const char *ssid;
    const char *previous;  // null: none
    int code;
    std::vector<Args> connects;
};

TEST_F(WifiManagerTest, FallbackReturnsToThePreviousNetworkAndKeepsTheFailureCode)
{
    // A return that works keeps the code of the first failure (-3, -2 or -4), so the caller still
    // learns why the switch failed. Only a failed return replaces it, with -5. A null or empty
    // previous network means a single attempt and its own code.
    const FallbackCase cases[] = {
        {"joined", {{"new", 70, "pw"}, {"home", 80, "homepw"}}, "new", "home", 0, {{"new", "password", "pw"}}},
        {"wrong password, return works",
         {{"new", 70, "other"}, {"home", 80, "homepw"}},
         "new", "home", -3,
         {{"new", "password", "pw"}, {"home"}}},
        {"unknown network, return works", {{"home", 80, "homepw"}}, "ghost", "home", -2, {{"ghost", "password", "pw"}, {"home"}}},
        {"other failure, return works",
         {{"new", 70, "pw", true, true}, {"home", 80, "homepw"}},
         "new", "home", -4,
         {{"new", "password", "pw"}, {"home"}}},
        {"return fails", {{"new", 70, "other"}}, "new", "home", -5, {{"new", "password", "pw"}, {"home"}}},
        {"no previous network", {{"new", 70, "other"}}, "new", nullptr, -3, {{"new", "password", "pw"}}},
        {"empty previous network", {{"new", 70, "other"}}, "new", "", -3, {{"new", "password", "pw"}}},
    };
    // The return call names only the SSID, so the password of "home" has to come from this saved
    // profile.
    fakes.profile("home", "homepw");
    for (const FallbackCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Calls add up in the log, so without this each row would also see the connects of the
        // rows before it. The active network is set again for the same reason: the "joined" row
        // ends on "new".
        fakes.clear_calls();
        fakes.networks(c.in_range);
        fakes.active("home");
        EXPECT_EQ(connect_wifi_with_fallback(c.ssid, "pw", c.previous), c.code);
        EXPECT_EQ(fakes.connects(), c.connects);
    }
    EXPECT_TRUE(log.has("WARN", "⚠️ 连接失败，尝试回退连接原Wi-Fi：home"));
    EXPECT_TRUE(log.has("DEBUG", "✅ 回退连接成功：home"));
    EXPECT_TRUE(log.contains("[WARN] ❌ 回退连接失败：Error: No network with SSID 'home' found."));
}

TEST_F(WifiManagerTest, ConnectThatCannotStart)
{
    CAR_SKIP_UNLESS_SPAWN_REPORTS_MISSING_PROGRAM();
    fakes.remove("nmcli");
    EXPECT_EQ(connect_wifi("new", "pw"), -1);
    EXPECT_TRUE(log.has("WARN", "❌ 无法执行连接命令。"));
    // Both attempts fail to start, so the -5 of the failed return hides the -1 of the first.
    EXPECT_EQ(connect_wifi_with_fallback("new", "pw", "home"), -5);
    EXPECT_TRUE(log.has("ERROR", "❌ 无法执行回退连接命令。"));
}

TEST_F(WifiManagerTest, SwitchLeavesCurrentSsidOnThePreviousNetwork)
{
    fakes.networks({{"home", 80, "homepw"}, {"new", 70, "pw"}});
    fakes.active("home");
    EXPECT_EQ(change_wifi_connect("new", "pw"), 0);
    // The global holds the network looked up before the switch and is not updated after it, even
    // though the device is now on "new".
    EXPECT_STREQ(current_ssid, "home");
    EXPECT_EQ(fakes.active(), "new");
    EXPECT_TRUE(log.has("NOTICE", "返回代码：0"));

    // Gives the coming return to "new" a stored password, since that call passes none.
    fakes.profile("new", "pw");
    EXPECT_EQ(change_wifi_connect("ghost", "x"), -2);  // the return goes to the network active now
    EXPECT_EQ(fakes.connects().back(), (Args{"new"}));
    EXPECT_TRUE(log.has("NOTICE", "返回代码：-2"));
}

TEST_F(WifiManagerTest, OutsideValuesReachTheToolsAsSingleUntouchedArguments)
{
    // This file appears only if a shell runs a piece of one of the values below. They mix quotes,
    // semicolons, pipes and both forms of command substitution.
    const std::string marker = fakes.dir() + "/PWNED";
    const std::string ssid = "it's \"my\" net; touch " + marker + " $(touch " + marker + ") `touch " + marker + "`";
    const std::string password = "p a\"s's; $(touch " + marker + ") | rm -rf ~ &";
    const std::string host = "8.8.8.8; touch " + marker + " $(touch " + marker + ")";
    fakes.networks({{ssid, 70, password}});
    // past the settings' own check of the host, as a tampered value would be
    const std::string saved_host = g_settings.internet_check_host;
    // g_settings is global and outlives the fixture, so the old host is put back before the
    // checks.
    g_settings.internet_check_host = host;

    EXPECT_EQ(connect_wifi(ssid.c_str(), password.c_str()), 0);
    EXPECT_EQ(connect_wifi_with_fallback("ghost", "x", ssid.c_str()), -2);
    EXPECT_EQ(delete_wifi_by_ssid(ssid.c_str()), 0);
    // The result does not matter here, only the arguments ping receives.
    can_access_internet();

    g_settings.internet_check_host = saved_host;
    // The call log separates arguments by tabs, and the values hold spaces but no tab. A value
    // split on its way to the tool would therefore show up as extra elements.
    EXPECT_EQ(fakes.connects(), (std::vector<Args>{{ssid, "password", password}, {"ghost", "password", "x"}, {ssid}}));
    EXPECT_EQ(fakes.deleted_profiles(), (Args{ssid}));
    EXPECT_EQ(fakes.calls("ping").front(), (Args{"-c", "1", "-W", "1", host}));
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(log.contains(password));
}

TEST_F(WifiManagerTest, InternetTestPingsUpToFourTimes)
{
    const std::string host = g_settings.internet_check_host;
    fakes.ping_status(1);
    EXPECT_EQ(can_access_internet(), 1);
    // Four identical calls, each sending one packet and waiting up to one second for the answer.
    EXPECT_EQ(fakes.calls("ping"), std::vector<Args>(4, Args{"-c", "1", "-W", "1", host}));

    fakes.ping_status(0);
    EXPECT_EQ(can_access_internet(), 0);
    // Four failed pings from above plus one that was answered; the log was not cleared in between.
    EXPECT_EQ(fakes.calls("ping").size(), 5u);  // the first answer ends the test
}

TEST_F(WifiManagerTest, InternetFollowsTheNetworkJoined)
{
    // Both networks are open and equally strong, so only the internet flag can make the
    // difference.
    fakes.networks({{"online", 70}, {"offline", 70, "", false}});
    fakes.active("offline");
    EXPECT_EQ(can_access_internet(), 1);
    fakes.active("online");
    EXPECT_EQ(can_access_internet(), 0);
}

TEST_F(WifiManagerTest, DeleteProfileGivesTheToolsStatus)
{
    fakes.profile("home", "pw");
    EXPECT_EQ(delete_wifi_by_ssid("home"), 0);
    EXPECT_FALSE(fakes.has_profile("home"));
    EXPECT_TRUE(log.has("DEBUG", "Successfully deleted WiFi connection named: home"));
    // The profile is already gone, and the exit status of nmcli is passed on unchanged.
    EXPECT_EQ(delete_wifi_by_ssid("home"), 10);
    EXPECT_TRUE(log.has("WARN", "Failed to delete WiFi connection named: home"));

    testing::internal::CaptureStderr();
    EXPECT_EQ(delete_wifi_by_ssid(""), -1);
    EXPECT_EQ(delete_wifi_by_ssid(nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SSID is empty.\nSSID is empty.\n");
    // Only the two calls for "home" reached nmcli; the empty and the null SSID were turned away
    // before it was started.
    EXPECT_EQ(fakes.deleted_profiles().size(), 2u);
}

TEST_F(WifiManagerTest, CommandOutputIsTheFirstLineOrTheBufferUnchanged)
{
    // Filled beforehand, so that a call which writes nothing can be told from one that writes an
    // empty string.
    char buffer[32] = "unchanged";
    fakes.generic("iwgetid", "first\nsecond\n");
    // The return value is the caller's own buffer, with or without output. The line end is cut off
    // and the second line ignored.
    EXPECT_EQ(get_command_output("iwgetid -r", buffer, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, "first");

    std::strcpy(buffer, "unchanged");
    // No output at all and a failing status: the text put back above must survive.
    fakes.generic("iwgetid", "", 255);
    EXPECT_EQ(get_command_output("iwgetid -r", buffer, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, "unchanged");
}

}  // namespace
