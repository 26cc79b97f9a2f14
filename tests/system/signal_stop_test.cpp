// Every signal that can be caught and whose default action ends the process,
// sent while the vehicle drives: the outputs are at neutral when it is gone, and
// the exit status is 0 for a service stop (TERM, INT) or names the signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <string.h>

#include <string>

#include "support/broker.h"
#include "support/emulation.h"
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
