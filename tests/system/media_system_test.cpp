// The whole controller with its media: the camera page kept open by the
// camera-page thread (and started again when the browser ends), refresh
// commands 2012 and token-checked 2 reloading every window with no finished
// child left behind, a clip played on request and answered with 3001, and the
// browser ended with the controller.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/broker.h"
#include "support/local_process.h"
#include "support/proc_children.h"
#include "system/harness.h"

namespace {

using namespace std::chrono_literals;
using harness::Options;
using harness::Vehicle;
using testsupport::Broker;
using testsupport::MqttClient;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

constexpr const char *k_device_id = "LC0101A0000001";
const std::string k_app2dev = std::string("app2dev/") + k_device_id;
// Start-up holds for 10 s after the model set-up; the camera page opens 5 s
// after the heartbeat thread starts.
constexpr auto k_start_wait = 40s;

// Children of the process that have ended and not been collected.
std::size_t zombie_children(pid_t parent)
{
    const std::vector<testsupport::ProcChild> children = testsupport::children_of(parent);
    return static_cast<std::size_t>(
        std::count_if(children.begin(), children.end(), [](const auto &c) { return c.state == 'Z'; }));
}

using testsupport::wait_until;

class MediaVehicleTest : public ::testing::Test {
protected:
    Options options_for(const Broker &broker)
    {
        Options o;
        o.device_id = k_device_id;
        o.use_broker(broker.port());
        o.env["CAR_CAMERA_PAGE_URL"] = "https://cam.test/webrtc";
        return o;
    }

    // The scenario stand-ins in place of the recording ones: su hands its
    // command to a shell that reaches only the stand-ins, xdotool lists windows.
    void use_scenario_fakes(Vehicle &v)
    {
        for (const char *tool : {"su", "xdotool"}) {
            const std::string link = v.root() + "/fakebin/" + tool;
            fs::remove(link);
            fs::create_symlink(std::string(CAR_SOURCE_DIR) + "/scripts/fakes/fake-" + tool, link);
        }
    }

    void write_fake(Vehicle &v, const std::string &name, const std::string &text)
    {
        std::ofstream(v.fake_dir() + "/" + name) << text;
    }

    bool wait_subscribed(Vehicle &v, MqttClient &app)
    {
        return harness::wait_subscribed(v, app, k_app2dev, 99, k_start_wait);
    }

    std::vector<Args> key_commands(const Vehicle &v) const
    {
        std::vector<Args> keys;
        for (const Args &call : v.fake_calls("xdotool")) {
            if (!call.empty() && call[0] == "windowactivate") {
                keys.push_back(call);
            }
        }
        return keys;
    }
};

TEST_F(MediaVehicleTest, ABrowserThatEndsAtOnceIsStartedAgainEvery200ms)
{
    Vehicle v;  // the recording su ends at once
    v.start();
    ASSERT_TRUE(wait_until([&] { return !v.fake_calls("su").empty(); }, k_start_wait)) << "no browser";
    const std::size_t first = v.fake_calls("su").size();
    std::this_thread::sleep_for(3s);
    const std::size_t later = v.fake_calls("su").size();
    // every 200 ms plus the start itself: 15 at most in 3 s, some fewer on a loaded machine
    EXPECT_LE(later - first, 16u);
    EXPECT_GE(later - first, 4u);
    EXPECT_EQ(v.fake_calls("su").front(),
              (Args{"-", "orangepi", "-c",
                    "chromium-browser --use-fake-ui-for-media-stream 'https://camera.example.com/webrtc?dev=" +
                        std::string(k_device_id) + "'"}));
    const auto lines = v.log_lines();
    EXPECT_GE(harness::count_containing(lines, "[INFO] open cam"), 2u);
    EXPECT_GE(harness::count_containing(lines, "[INFO] Mode 1: 执行代码A"), 2u);
}

TEST_F(MediaVehicleTest, CameraPageStaysOpenAndRefreshesReloadEveryWindow)
{
    Broker broker;
    MqttClient app(broker.port());
    Vehicle v(options_for(broker));
    use_scenario_fakes(v);
    write_fake(v, "chromium-browser.sleep", "120");
    write_fake(v, "xdotool.windows", "4194311\n4194322\n");
    v.start();
    ASSERT_TRUE(wait_subscribed(v, app));
    ASSERT_TRUE(wait_until([&] { return !v.fake_calls("chromium-browser").empty(); }, k_start_wait));
    EXPECT_EQ(v.fake_calls("chromium-browser").front(),
              (Args{"--use-fake-ui-for-media-stream", "https://cam.test/webrtc?dev=" + std::string(k_device_id)}));

    for (int i = 0; i < 3; ++i) {
        app.publish(k_app2dev, R"({"head":{"message_type":2012},"body":{}})");
    }
    ASSERT_TRUE(wait_until([&] { return key_commands(v).size() == 6; }, 20s));
    EXPECT_FALSE(v.wait_stdout("Executing in child process: xdotool windowactivate --sync 4194322 key Ctrl+r", 5s).empty());
    // the refreshes' children are collected while the browser stays open
    EXPECT_TRUE(wait_until([&] { return zombie_children(v.pid()) == 0; }, 5s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(zombie_children(v.pid()), 0u);
    EXPECT_EQ(v.fake_calls("chromium-browser").size(), 1u) << "the browser stayed open";
    EXPECT_EQ(v.fake_calls("su").size(), 1u);
}

TEST_F(MediaVehicleTest, TokenCheckedRefreshNeedsAToken)
{
    Broker broker;
    MqttClient app(broker.port());
    Vehicle v(options_for(broker));
    use_scenario_fakes(v);
    write_fake(v, "xdotool.windows", "77\n");
    v.start();
    ASSERT_TRUE(wait_subscribed(v, app));

    app.publish(k_app2dev, R"({"head":{"message_type":2},"body":{}})");
    ASSERT_FALSE(v.wait_log("进入刷新", 10s).empty());
    EXPECT_EQ(harness::count_containing(v.log_lines(), "[WARN] 验证不通过"), 1u);
    EXPECT_TRUE(v.fake_calls("xdotool").empty());

    const std::string token_time = std::to_string(testsupport::unix_now() + 3600);
    app.publish(k_app2dev, R"({"head":{"message_type":2},"body":{"token":"app-token","token_time":")" + token_time +
                               R"("}})");
    EXPECT_TRUE(wait_until([&] { return key_commands(v).size() == 1; }, 10s));
    EXPECT_EQ(key_commands(v), (std::vector<Args>{{"windowactivate", "--sync", "77", "key", "Ctrl+r"}}));
}

// Processes whose command line holds the text (the stand-ins of one vehicle).
std::size_t processes_holding(const std::string &text)
{
    std::size_t n = 0;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream in(entry.path() / "cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        n += cmdline.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

TEST_F(MediaVehicleTest, AnOrderlyEndEndsTheBrowser)
{
    Broker broker;
    Vehicle v(options_for(broker));
    use_scenario_fakes(v);
    write_fake(v, "chromium-browser.sleep", "120");
    v.start();
    ASSERT_TRUE(wait_until([&] { return !v.fake_calls("chromium-browser").empty(); }, k_start_wait));
    const std::string browser = v.root() + "/fakebin/chromium-browser";
    ASSERT_TRUE(wait_until([&] { return processes_holding(browser) > 0; }, 5s));
    v.signal(SIGTERM);
    EXPECT_EQ(v.wait_exit(15s), 0);
    EXPECT_TRUE(wait_until([&] { return processes_holding(browser) == 0; }, 5s)) << "the browser outlived the controller";
    EXPECT_EQ(v.fake_calls("chromium-browser").size(), 1u) << "started again while ending";
}

TEST_F(MediaVehicleTest, AudioRequestPlaysTheClipAndReportsTheOutcome)
{
    Broker broker;
    MqttClient app(broker.port());
    app.subscribe(k_device_id);
    Vehicle v(options_for(broker));
    v.start();
    ASSERT_TRUE(wait_subscribed(v, app));
    // sound routing at start-up and again on the audio thread
    EXPECT_TRUE(wait_until([&] { return v.fake_calls("pactl").size() == 4; }, 20s));

    app.publish(k_app2dev, R"({"head":{"message_type":2001},"body":{"audioLink":"http://clips/hello.mp3",)"
                           R"("key":"req-1","status":0,"volume":0.5}})");
    auto result = app.wait_message(k_device_id, 20s, [](const testsupport::Message &m) {
        return m.payload.find(R"("message_type":3001)") != std::string::npos;
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->payload,
              R"({"body":{"type":"audio","audioLink":"http://clips/hello.mp3","key":"req-1","status":1,"volume":0.5},)"
              R"("head":{"message_type":3001}})");
    EXPECT_EQ(v.fake_calls("sudo"), (std::vector<Args>{{"ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", "-af",
                                                         "volume=0.500000", "http://clips/hello.mp3"}}));
    EXPECT_FALSE(v.wait_log("进入音频播放", 1s).empty());
}

}  // namespace
