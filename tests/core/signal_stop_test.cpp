// The last-resort handler of a real crash: the fault happens in the thread that
// caused it, and before the process dies the model's outputs are at neutral.
#include "core/signal_stop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <wiringPi.h>

#include <cstdlib>
#include <string>

#include "control/device_init.h"
#include "support/scratch.h"
#include "support/temp_dir.h"
#include "system/harness.h"

namespace {

// Under a sanitizer its own fault handler runs after ours: it reports and exits.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool k_sanitizer_reports_faults = true;
#else
constexpr bool k_sanitizer_reports_faults = false;
#endif

// Drives, then writes to a read-only page: a real SIGSEGV, not one sent by kill.
[[noreturn]] void drive_and_crash(const std::string &trace)
{
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    setenv("CAR_SIM_TRACE", trace.c_str(), 1);
    wiringPiSetup();
    device_init(101);
    signal_stop_init();
    pwmWrite(21, 68);
    void *page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int *>(page) = 1;
    std::abort();
}

TEST(CrashHandlerTest, RealFaultPutsTheOutputsToNeutralAndStillDiesByIt)
{
    testsupport::TempDir dir("car-crash");
    const std::string trace = dir.file("trace.log");
    if (k_sanitizer_reports_faults) {
        EXPECT_DEATH(drive_and_crash(trace), "");
    } else {
        EXPECT_EXIT(drive_and_crash(trace), testing::KilledBySignal(SIGSEGV), "");
    }
    const std::vector<std::string> lines = testsupport::read_lines(trace);
    EXPECT_EQ(harness::last_call(lines, "pwmWrite 21 "), "pwmWrite 21 75");
    EXPECT_EQ(harness::last_call(lines, "pwmWrite 2 "), "pwmWrite 2 75");
    bool drove = false;
    for (const std::string &line : lines) {
        drove = drove || line.find("pwmWrite 21 68") != std::string::npos;
    }
    EXPECT_TRUE(drove) << "the child never drove";
}

}  // namespace
