// The controller as a whole process: its first start, and the start-up steps
// that end it with their own exit status.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "system/harness.h"

namespace {

using harness::Options;
using harness::Vehicle;
using namespace std::chrono_literals;

TEST(StartupTest, FirstStartCreatesTheLogAndKeepsRunning)
{
    Vehicle v;
    v.start();
    std::string first = v.wait_log("日志初始化成功", 20s);
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[INFO\] 日志初始化成功)")));
    EXPECT_FALSE(v.wait_stdout("zlog.conf has been created.", 5s).empty());
    EXPECT_FALSE(v.wait_trace("wiringPiSetup", 5s).empty());
    struct stat st {};
    ASSERT_EQ(stat(v.log_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(v.running());
}

TEST(StartupTest, WiringPiSetupFailureEndsWith254)
{
    Options o;
    o.env["CAR_SIM_SETUP_FAIL"] = "1";
    Vehicle v(o);
    v.start();
    EXPECT_EQ(v.wait_exit(20s), 254);
    EXPECT_FALSE(v.wait_log("[FATAL] WiringPi setup failed!", 1s).empty());
}

TEST(StartupTest, ARefusedLogConfigurationEndsWith255)
{
    Vehicle v;
    v.write_file("/home/orangepi/car/master/zlog.conf", "[rules]\nnot a rule\n");
    v.start();
    EXPECT_EQ(v.wait_exit(20s), 255);
    EXPECT_FALSE(v.wait_line_in_stderr("zlog init failed", 1s).empty());
}

TEST(StartupTest, ABadSettingEndsWith2BeforeAnythingElse)
{
    Options o;
    o.env["CAR_MQTT_PORT"] = "70000";
    Vehicle v(o);
    v.start();
    EXPECT_EQ(v.wait_exit(20s), 2);
    EXPECT_FALSE(v.wait_line_in_stderr("CAR_MQTT_PORT", 1s).empty());
    struct stat st {};
    EXPECT_NE(stat((v.home() + "/zlog.conf").c_str(), &st), 0);
    EXPECT_TRUE(v.trace_lines().empty());
}

}  // namespace

namespace {

TEST(HarnessTest, ASanitizerReportOfTheControllerFailsTheTest)
{
    EXPECT_NONFATAL_FAILURE(
        {
            harness::Vehicle v;
            v.write_file("/stderr.txt", "==1==WARNING: ThreadSanitizer: data race (pid=1)\n");
        },
        "the controller reported: WARNING: ThreadSanitizer");
}

}  // namespace
