// The camera page: the browser command through su and the account's shell (a
// stand-in su that really hands the text to bash, so the quoting is put to the
// test), and the refresh with its window search, parallel key commands and the
// collection of those children.
#include "media/browser_open.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/child_process.h"
#include "core/settings.h"
#include "mqtt/fake_path.h"
#include "mqtt/session_thread.h"
#include "support/local_process.h"
#include "support/proc_children.h"
#include "support/scratch.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

constexpr const char *k_device_id = "LC0101A0000001";
constexpr const char *k_page_url = "https://cam.test/webrtc";
constexpr const char *k_page_url_abroad = "https://cam-abroad.test/webrtc";

void write_text(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// This process's children, zombies included.
std::vector<testsupport::ProcChild> own_children()
{
    if (!std::filesystem::exists("/proc/self/stat")) {
        ADD_FAILURE() << "no /proc";  // the child checks below would see nothing
    }
    return testsupport::children_of(getpid());
}

// Key commands still running or ended and not yet collected (a zombie shows no
// command line, so every zombie counts).
std::size_t key_commands_left()
{
    std::size_t n = 0;
    for (const testsupport::ProcChild &c : own_children()) {
        n += c.state == 'Z' || c.command.find("/xdotool windowactivate") != std::string::npos;
    }
    return n;
}

std::size_t zombies()
{
    std::size_t n = 0;
    for (const testsupport::ProcChild &c : own_children()) {
        n += c.state == 'Z';
    }
    return n;
}

class CameraTest : public ::testing::Test {
protected:
    CameraTest() : log_(root_), fakes_({"su", "chromium-browser", "xdotool"})
    {
        // su hands its command to bash (reaching only the stand-ins); xdotool
        // answers the search from xdotool.windows
        for (const char *tool : {"su", "xdotool"}) {
            const std::string link = fakes_.folder() + "/" + tool;
            fs::remove(link);
            fs::create_symlink(std::string(CAR_SOURCE_DIR) + "/scripts/fakes/fake-" + tool, link);
        }
    }

    void SetUp() override
    {
        ASSERT_EQ(log_.init_result(), 0);
        testsupport::set_topics(k_device_id);
        g_settings.camera_page_url = k_page_url;
        g_settings.camera_page_url_abroad = k_page_url_abroad;
    }

    void TearDown() override
    {
        // nothing of one test outlives it
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (refresh_cam_reap() > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
    }

    std::string fake(const std::string &name) const { return fakes_.folder() + "/" + name; }

    // The key commands recorded, in any order (they run in parallel).
    std::vector<Args> key_commands() const
    {
        std::vector<Args> keys;
        for (const Args &call : fakes_.calls("xdotool")) {
            if (!call.empty() && call[0] != "search") {
                keys.push_back(call);
            }
        }
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    static bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout = 20s)
    {
        return testsupport::wait_until(done, timeout);
    }

    testsupport::ScratchRoot root_;
    testsupport::LogSession log_;
    testsupport::FakePath fakes_;
};

// ---- The browser ----

TEST_F(CameraTest, BrowserCommandTextAndArgumentsForAFourteenCharacterId)
{
    struct Case {
        int (*open)(void);
        std::string address;
    };
    const std::vector<Case> cases = {
        {opencamsh_china, std::string(k_page_url) + "?dev=" + k_device_id},
        {opencamsh_abroad, std::string(k_page_url_abroad) + "/?dev=" + k_device_id},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        fs::remove(fake("su.log"));
        fs::remove(fake("chromium-browser.log"));
        EXPECT_EQ(c.open(), 0);
        const std::string text = "su - orangepi -c \"chromium-browser --use-fake-ui-for-media-stream " + c.address + "\"";
        EXPECT_EQ(std::string(gwebcam), text);
        EXPECT_EQ(fakes_.calls("su"),
                  (std::vector<Args>{{"-", "orangepi", "-c",
                                      "chromium-browser --use-fake-ui-for-media-stream '" + c.address + "'"}}));
        EXPECT_EQ(fakes_.calls("chromium-browser"),
                  (std::vector<Args>{{"--use-fake-ui-for-media-stream", c.address}}));
        EXPECT_TRUE(log_.has("DEBUG", text));
    }
    EXPECT_TRUE(log_.has("DEBUG", "open cam"));
}

TEST_F(CameraTest, OpencamshOpensTheDomesticPage)
{
    opencamsh();
    EXPECT_TRUE(log_.has("INFO", "Mode 1: 执行代码A"));
    EXPECT_EQ(fakes_.calls("chromium-browser"),
              (std::vector<Args>{{"--use-fake-ui-for-media-stream", std::string(k_page_url) + "?dev=" + k_device_id}}));
}

TEST_F(CameraTest, IdWithShellCharactersReachesTheBrowserUnchanged)
{
    const std::vector<std::string> ids = {
        R"(LC01'1;$X"`a\b)",
        R"(''';$(id)$$ ;')",
        R"(LC0101';true;')",
    };
    for (const std::string &id : ids) {
        SCOPED_TRACE(id);
        ASSERT_EQ(id.size(), 14u);
        testsupport::set_topics(id.c_str());
        fs::remove(fake("chromium-browser.log"));
        opencamsh_china();
        EXPECT_EQ(fakes_.calls("chromium-browser"),
                  (std::vector<Args>{{"--use-fake-ui-for-media-stream", std::string(k_page_url) + "?dev=" + id}}));
    }
}

TEST_F(CameraTest, BrowserWaitCollectsTheKeyCommandsOfARefresh)
{
    write_text(fake("chromium-browser.sleep"), "4");
    write_text(fake("xdotool.windows"), "7001\n");
    std::atomic<bool> browser_ended{false};
    std::thread camera([&] {
        opencamsh_china();
        browser_ended = true;
    });
    ASSERT_TRUE(wait_until([&] { return !fakes_.calls("chromium-browser").empty(); })) << "no browser";
    refresh_cam();
    // the camera-page thread collects the finished key command while the browser runs
    EXPECT_TRUE(wait_until([&] { return key_commands().size() == 1 && key_commands_left() == 0; }, 3s));
    EXPECT_FALSE(browser_ended) << "collected during the browser's run, not after it";
    camera.join();
    EXPECT_EQ(zombies(), 0u);
}

std::atomic<int> s_ticks{0};

TEST_F(CameraTest, BrowserWaitEndsWhenTheBrowserEndsNotAtTheNextTick)
{
    // the browser is started again 200 ms after it ends: its end must not wait
    // for the collecting tick (10 s here, so a wait that sleeps through it shows)
    child_process browser({"chromium-browser"}, child_output::inherit);
    ASSERT_TRUE(browser.started());
    s_ticks = 0;
    const auto start = std::chrono::steady_clock::now();
    const int status = browser.wait_ticking(10000, [] { ++s_ticks; });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(status, 0);
    EXPECT_LE(s_ticks.load(), 1);
    EXPECT_EQ(zombies(), 0u);
}

// ---- The refresh ----

TEST_F(CameraTest, ThreeWindowsGiveThreeKeyCommands)
{
    write_text(fake("xdotool.windows"), "101\n202\n303\n");
    testing::internal::CaptureStdout();
    refresh_cam();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "Executing in child process: xdotool windowactivate --sync 101 key Ctrl+r\n"
              "Executing in child process: xdotool windowactivate --sync 202 key Ctrl+r\n"
              "Executing in child process: xdotool windowactivate --sync 303 key Ctrl+r\n");
    EXPECT_EQ(fakes_.calls("xdotool").front(), (Args{"search", "--class", "chromium-browser"}));
    ASSERT_TRUE(wait_until([&] { return key_commands().size() == 3; }));
    EXPECT_EQ(key_commands(), (std::vector<Args>{{"windowactivate", "--sync", "101", "key", "Ctrl+r"},
                                                 {"windowactivate", "--sync", "202", "key", "Ctrl+r"},
                                                 {"windowactivate", "--sync", "303", "key", "Ctrl+r"}}));
    std::size_t refreshed = 0;
    for (const std::string &line : log_.lines()) {
        refreshed += line.find("[DEBUG] 刷新成功") != std::string::npos;
    }
    EXPECT_EQ(refreshed, 1u);
    const char *xauthority = std::getenv("XAUTHORITY");
    ASSERT_NE(xauthority, nullptr);
    EXPECT_EQ(std::string(xauthority), root_.path() + "/home/orangepi/.Xauthority");
}

// The search answers window numbers; anything else on its output (an option, a
// word, a number too long to be read whole) is no window and gets no key command.
TEST_F(CameraTest, WindowIdsThatAreNotAllDigitsAreSkipped)
{
    write_text(fake("xdotool.windows"),
               "101\n--help\n-1\n12a\n\n 7\n" + std::string(40, '9') + "\n202\n303");  // last without a line end
    testing::internal::CaptureStdout();
    refresh_cam();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(wait_until([&] { return key_commands().size() == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(key_commands(), (std::vector<Args>{{"windowactivate", "--sync", "101", "key", "Ctrl+r"},
                                                 {"windowactivate", "--sync", "202", "key", "Ctrl+r"},
                                                 {"windowactivate", "--sync", "303", "key", "Ctrl+r"}}));
}

TEST_F(CameraTest, NoWindowGivesNoKeyCommandAndStillRefreshes)
{
    testing::internal::CaptureStdout();
    refresh_cam();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(fakes_.calls("xdotool"), (std::vector<Args>{{"search", "--class", "chromium-browser"}}));
    EXPECT_TRUE(log_.has("DEBUG", "刷新成功"));
}

TEST_F(CameraTest, RefreshDoesNotWaitForKeyCommandsAndLeavesNoFinishedChild)
{
    write_text(fake("xdotool.windows"), "11\n22\n");
    // long enough that none of the four ends before they are counted, on a
    // loaded machine too
    write_text(fake("xdotool.sleep"), "6");
    testing::internal::CaptureStdout();
    refresh_cam();
    refresh_cam();
    testing::internal::GetCapturedStdout();
    // returned while all four still run (a child just forked may not show its
    // command yet)
    EXPECT_EQ(refresh_cam_reap(), 4);
    EXPECT_TRUE(wait_until([] { return key_commands_left() == 4u; }, 3s)) << key_commands_left();
    EXPECT_TRUE(wait_until([] { return refresh_cam_reap() == 0; }, 30s));
    EXPECT_EQ(key_commands_left(), 0u);
    EXPECT_EQ(zombies(), 0u);
    EXPECT_EQ(key_commands().size(), 4u);
}

}  // namespace
