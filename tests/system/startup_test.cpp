// The controller as a whole process: its first start, and the start-up steps
// that end it with their own exit status.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>
#include <sched.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/thread_caps.h"
#include "system/harness.h"

namespace {

using harness::Options;
using harness::Vehicle;
using namespace std::chrono_literals;

// The regex must match the whole line, so the record has to start with the millisecond stamp and
// end right after the message.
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
    // The mask keeps the nine permission bits: the log is readable and writable by its owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(v.running());
}

// The log line is looked for after the exit, so a short wait is enough: the record must already
// have been written by the time the process ends.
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
    // Written before the start, so that the controller meets this file at set-up; the line under
    // [rules] is not a valid rule.
    v.write_file("/home/orangepi/car/master/zlog.conf", "[rules]\nnot a rule\n");
    v.start();
    EXPECT_EQ(v.wait_exit(20s), 255);
    EXPECT_FALSE(v.wait_line_in_stderr("zlog init failed", 1s).empty());
}

TEST(StartupTest, ABadSettingEndsWith2BeforeAnythingElse)
{
    Options o;
    // One port number is 16 bits, at most 65535, so 70000 is out of range.
    o.env["CAR_MQTT_PORT"] = "70000";
    Vehicle v(o);
    v.start();
    EXPECT_EQ(v.wait_exit(20s), 2);
    EXPECT_FALSE(v.wait_line_in_stderr("CAR_MQTT_PORT", 1s).empty());
    struct stat st {};
    // A normal first start creates zlog.conf and calls wiringPiSetup; no such file and an empty
    // trace show that the setting is refused ahead of both.
    EXPECT_NE(stat((v.home() + "/zlog.conf").c_str(), &st), 0);
    EXPECT_TRUE(v.trace_lines().empty());
}

// The (policy, real-time priority) of every thread of a process, from the
// fields 41 and 40 of /proc/PID/task/TID/stat.
std::vector<std::pair<int, int>> thread_schedules(pid_t pid)
{
    std::vector<std::pair<int, int>> schedules;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (dir == nullptr) {
        return schedules;
    }
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // A thread can end between the listing and this read, which leaves the text empty. Without
        // this check npos + 2 would wrap to 1 and substr would throw.
        if (text.rfind(')') == std::string::npos) {
            continue;
        }
        // The thread name stands in parentheses and may itself hold spaces or ')', so the split
        // starts after the last ')' and the space behind it.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::vector<std::string> values;
        for (std::string field; fields >> field;) {
            values.push_back(field);
        }
        // the fields after the name start at field 3
        if (values.size() >= 39) {
            // Field n is values[n - 3]: the policy, field 41, is values[38] and the priority,
            // field 40, is values[37]. Hence at least 39 values are needed.
            schedules.emplace_back(std::stoi(values[38]), std::stoi(values[37]));
        }
    }
    closedir(dir);
    return schedules;
}

// Of all its threads the idle-stop ticker alone runs first-in first-out, at 10.
TEST(StartupTest, TheIdleStopTickerAloneRunsAtARealTimePriority)
{
    if (!testsupport::may_run_realtime(10)) {
        GTEST_SKIP() << "this account may not run real-time threads (no CAP_SYS_NICE, RLIMIT_RTPRIO below 10)";
    }
    Vehicle v;
    v.start();
    ASSERT_FALSE(v.wait_log("thread_mqtt_beat start", 40s).empty());
    std::vector<std::pair<int, int>> schedules;
    int realtime = 0;
    // until the ticker has its priority and every thread has started (a slow
    // machine or a sanitizer starts the last ones a little later)
    for (int i = 0; i < 200 && (realtime == 0 || schedules.size() < 7u); ++i) {
        // Each round takes a fresh list and counts from zero, for up to 200 rounds of 50 ms, about
        // 10 s. Running out of rounds is no failure here; the checks below decide.
        schedules = thread_schedules(v.pid());
        realtime = 0;
        for (const auto &[policy, priority] : schedules) {
            realtime += policy != SCHED_OTHER;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(schedules.size(), 7u);
    EXPECT_EQ(realtime, 1);
    EXPECT_EQ(harness::count_containing(v.log_lines(), "普通优先级"), 0u);
    int fifo_at_10 = 0;
    for (const auto &[policy, priority] : schedules) {
        // Narrower than the count above: a lone round-robin thread at 10 would give realtime 1 but
        // leave this at 0. Both being 1 means it is the same thread.
        fifo_at_10 += policy == SCHED_FIFO && priority == 10;
    }
    EXPECT_EQ(fifo_at_10, 1);
}

}  // namespace

namespace {

// The vehicle is never started; the report is planted in its standard error file. The inner braces
// destroy v within the macro's statement, so a failure raised at its end is still caught. The
// macro wants exactly one non-fatal failure containing the given text.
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
