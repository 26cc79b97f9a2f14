// Every signal that can be caught and whose default action ends the process,
// sent while the vehicle drives: the outputs are at neutral when it is gone, and
// the exit status is 0 for a service stop (TERM, INT) or names the signal. The
// job-control signals put the outputs to neutral and never stop the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/broker.h"
#include "support/emulation.h"
#include "support/local_process.h"
#include "system/drive_app.h"
#include "system/harness.h"

namespace {

using namespace std::chrono_literals;
using harness::Options;
using harness::Vehicle;
using testsupport::Broker;
using testsupport::MqttClient;

constexpr const char *k_device_id = "LC0101A0000001";
const std::string k_app2dev = std::string("app2dev/") + k_device_id;

class SignalStopTest : public testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        // a signal whose default makes a core must not leave one on the machine
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
    }
};

TEST_P(SignalStopTest, SignalDuringADriveLeavesTheOutputsAtNeutral)
{
    const int sig = GetParam();
    if (sig == 64 && testsupport::under_emulator()) {
        GTEST_SKIP() << "qemu-user keeps the highest real-time signal for itself: sent to the emulator, it "
                        "never reaches the controller";
    }
    Broker broker;
    MqttClient app(broker.port());
    Options o;
    o.device_id = k_device_id;
    o.use_broker(broker.port());
    Vehicle v(o);
    v.start();
    ASSERT_FALSE(v.wait_log("Connected to broker", 40s).empty());

    // Drive commands keep coming until the process is gone.
    testsupport::DriveLoop drive(app, k_app2dev);
    const bool moved = !v.wait_trace("pwmWrite 21 68", 30s).empty();
    if (moved) {
        v.signal(sig);
    }
    const int status = v.wait_exit(15s);
    drive.stop();
    ASSERT_TRUE(moved) << "the vehicle never drove";

    EXPECT_EQ(status, sig == SIGTERM || sig == SIGINT ? 0 : 128 + sig) << strsignal(sig);
    EXPECT_EQ(harness::last_call(v.trace_lines(), "pwmWrite 21 "), "pwmWrite 21 75");
    EXPECT_EQ(harness::last_call(v.trace_lines(), "pwmWrite 2 "), "pwmWrite 2 75");
    EXPECT_FALSE(v.wait_log("收到信号" + std::to_string(sig) + ",输出已回到中位,程序退出", 1s).empty());
}

// The state letter of /proc/PID/stat ('T' for a stopped process), or '?'.
char process_state(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

// Started by hand as a shell job (the harness puts it in a process group of its
// own) and driving: each job-control signal puts the outputs to neutral, and
// the controller neither stops nor ends and goes on obeying.
TEST(JobControlSignalTest, EachPutsTheOutputsToNeutralAndTheControllerRunsOn)
{
    Broker broker;
    MqttClient app(broker.port());
    Options o;
    o.device_id = k_device_id;
    o.use_broker(broker.port());
    Vehicle v(o);
    v.start();
    ASSERT_FALSE(v.wait_log("Connected to broker", 40s).empty());
    ASSERT_EQ(getpgid(v.pid()), v.pid());

    testsupport::DriveLoop drive(app, k_app2dev);
    ASSERT_FALSE(v.wait_trace("pwmWrite 21 68", 30s).empty()) << "the vehicle never drove";
    for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        SCOPED_TRACE(strsignal(sig));
        const std::size_t before = v.trace_lines().size();
        v.signal(sig);
        auto calls_since = [&] {
            std::vector<std::string> calls;
            const std::vector<std::string> lines = v.trace_lines();
            for (std::size_t i = before; i < lines.size(); ++i) {
                calls.push_back(harness::trace_call(lines[i]));
            }
            return calls;
        };
        // neutral while the drive commands keep coming, then driving again
        auto neutral_then_drive = [&] {
            const std::vector<std::string> calls = calls_since();
            const auto neutral = std::find(calls.begin(), calls.end(), "pwmWrite 21 75");
            return neutral != calls.end() && std::find(neutral, calls.end(), "pwmWrite 21 68") != calls.end();
        };
        EXPECT_TRUE(testsupport::wait_until(neutral_then_drive, 5s)) << "no neutral, or no drive after it";
        EXPECT_FALSE(v.wait_log("收到信号" + std::to_string(sig) + ",输出已回到中位,信号已忽略", 2s).empty());
        EXPECT_NE(process_state(v.pid()), 'T') << "stopped";
        EXPECT_TRUE(v.running());
    }
    drive.stop();
    v.signal(SIGTERM);
    EXPECT_EQ(v.wait_exit(15s), 0);
}

const int k_signals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                         SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
                         SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGABRT, SIGTRAP, SIGSYS,
                         34,  // SIGRTMIN as the C library counts it (two are its own)
                         64}; // SIGRTMAX

INSTANTIATE_TEST_SUITE_P(Signals, SignalStopTest, testing::ValuesIn(k_signals),
                         [](const testing::TestParamInfo<int> &info) {
                             std::string name = sigabbrev_np(info.param) ? sigabbrev_np(info.param) : "";
                             return name.empty() ? "RT" + std::to_string(info.param) : name;
                         });

}  // namespace
