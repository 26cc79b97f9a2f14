/*
 * Runs short shell scripts through child_process and checks what the parent gets back: captured
 * text, exit code, raw wait status and start error. Most output tests go through one helper that
 * starts a child, reads its pipe and then waits for it. The signal and environment tests alter
 * this process first, because a child inherits that state, and put it back or remove it
 * afterwards. The last tests look at the process's own children to see that none remains as a
 * zombie after destruction, release or a ticking wait.
 */
#include "core/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "core/settings.h"
#include "support/emulation.h"
#include "support/proc_children.h"

namespace {

std::string captured(child_output mode, const char *script)
{
    child_process child({"/bin/sh", "-c", script}, mode);
    EXPECT_TRUE(child.started());
    // Reading comes before waiting, since a child blocked on a full pipe would not exit. At most
    // 4096 bytes come back, so scripts used here should print little.
    std::string text = child.read_at_most(4096);
    EXPECT_EQ(child.wait(), 0);
    return text;
}

// State Z is a child that has ended but has not been waited for. The count covers the whole test
// process, so a child leaked by an earlier test shows up here too.
int zombies()
{
    int n = 0;
    for (const testsupport::ProcChild &c : testsupport::children_of(getpid())) {
        n += c.state == 'Z';
    }
    return n;
}

TEST(ChildProcessTest, OutputGoesWhereTheModeSays)
{
    const char *both = "echo out; echo err >&2";
    EXPECT_EQ(captured(child_output::capture, both), "out\nerr\n");
    EXPECT_EQ(captured(child_output::capture_stdout, "echo out"), "out\n");
    EXPECT_EQ(captured(child_output::discard, both), "");

    child_process quiet({"/bin/sh", "-c", "echo gone >&2"}, child_output::capture_stdout);
    EXPECT_EQ(quiet.read_at_most(64), "") << "standard error stays out of the pipe";
    EXPECT_EQ(quiet.wait(), 0);

    // cat returns at once only when its input is at end of file; with an inherited terminal it
    // would wait for typing and hang the test.
    EXPECT_EQ(captured(child_output::capture, "cat; echo end"), "end\n") << "standard input is empty";
}

TEST(ChildProcessTest, WaitGivesTheExitCodeAndTheRawStatus)
{
    struct {
        const char *script;
        int code;
        // The raw status holds an exit code in its second byte, so 3 becomes 768, and a signal
        // number in its low bits. A child ended by SIGTERM therefore has raw 15 but code 128 + 15
        // = 143, as a shell reports it.
        int raw;
    } cases[] = {
        {"exit 0", 0, 0},
        {"exit 3", 3, 3 << 8},
        {"kill -TERM $$", 128 + SIGTERM, SIGTERM},
    };
    for (const auto &c : cases) {
        child_process child({"/bin/sh", "-c", c.script}, child_output::inherit);
        EXPECT_EQ(child.wait(), c.code) << c.script;
        // The kernel hands out a child's status once, so the repeat has to come from a stored
        // result.
        EXPECT_EQ(child.wait(), c.code) << "a second wait repeats the result";
        EXPECT_EQ(child.wait_status(), c.raw) << c.script;
    }
}

TEST(ChildProcessTest, AProgramNotOnPathIsNotStarted)
{
    CAR_SKIP_UNLESS_SPAWN_REPORTS_MISSING_PROGRAM();
    child_process missing({"no-such-program-here"}, child_output::capture);
    EXPECT_FALSE(missing.started());
    EXPECT_EQ(missing.start_error(), ENOENT);
    EXPECT_EQ(missing.output(), nullptr);
    // With no process to wait for, both waits answer -1, which cannot be mistaken for an exit
    // code.
    EXPECT_EQ(missing.wait(), -1);
    EXPECT_EQ(missing.wait_status(), -1);
    EXPECT_EQ(child_run({}, child_output::inherit), -1);
}

TEST(ChildProcessTest, ChildStartsWithNoBlockedOrIgnoredStopSignals)
{
    // as a worker thread does: the stop signals blocked, and SIGINT ignored as
    // system() leaves it while it runs
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigset_t old_mask;
    // A blocked mask and an ignored signal both survive exec, unlike a handler, so a child would
    // keep them unless the start resets them.
    pthread_sigmask(SIG_BLOCK, &stop, &old_mask);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_int = {};
    sigaction(SIGINT, &ignore, &old_int);

    // grep reads its own status file, and it inherits mask and ignored signals from the shell, so
    // it shows what the child was started with.
    const std::string status = captured(child_output::capture, "grep -E '^Sig(Blk|Ign)' /proc/self/status");

    // Both are restored before the checks, because a failing ASSERT returns from the test and
    // would leave SIGINT ignored for the rest of the process.
    sigaction(SIGINT, &old_int, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
    const std::size_t ign = status.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << status;
    // "SigIgn:\t" is 8 characters long and 16 hex digits follow it. Signal n is bit n - 1, so
    // SIGINT, number 2, is mask 0x2; other ignored signals do not matter here.
    const unsigned long ignored = std::stoul(status.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ul << (SIGINT - 1)), 0ul) << status;
}

// The controller's settings hold the broker and Wi-Fi passwords: no child sees
// them; the rest of the environment it does.
TEST(ChildProcessTest, ChildGetsTheEnvironmentWithoutTheControllersSettings)
{
    for (const char *const *name = k_setting_variables; *name; ++name) {
        setenv(*name, "setting-value", 1);
    }
    setenv("CAR_NOT_A_SETTING", "kept", 1);
    // A filter that matched by the prefix CAR_MQTT_PASSWORD would drop this variable, so it shows
    // that names are compared whole.
    setenv("CAR_MQTT_PASSWORD_X", "kept too", 1);
    const std::string env = captured(child_output::capture, "env");
    for (const char *const *name = k_setting_variables; *name; ++name) {
        // The "=" ends the name, so the longer CAR_MQTT_PASSWORD_X does not count as a match for a
        // shorter one.
        EXPECT_EQ(env.find(std::string(*name) + "="), std::string::npos) << *name;
        unsetenv(*name);
    }
    EXPECT_EQ(env.find("setting-value"), std::string::npos);
    EXPECT_NE(env.find("CAR_NOT_A_SETTING=kept\n"), std::string::npos);
    EXPECT_NE(env.find("CAR_MQTT_PASSWORD_X=kept too\n"), std::string::npos);
    EXPECT_NE(env.find("PATH="), std::string::npos);
    unsetenv("CAR_NOT_A_SETTING");
    unsetenv("CAR_MQTT_PASSWORD_X");
}

TEST(ChildProcessTest, NoZombieIsLeftBehind)
{
    {
        // a child that writes more than a pipe holds and is never read or waited for
        child_process chatty({"/bin/sh", "-c", "yes | head -c 200000"}, child_output::capture);
        ASSERT_TRUE(chatty.started());
    }
    // The inner block has run the destructor by now, so this checks that destruction alone ends
    // and collects the child.
    EXPECT_EQ(zombies(), 0);

    child_process released({"/bin/sh", "-c", "exit 0"}, child_output::inherit);
    const pid_t pid = released.release();
    // The test stops here without a real pid, since 0 and negative numbers do not name a single
    // child.
    ASSERT_GT(pid, 0);
    EXPECT_EQ(released.wait(), -1) << "a released child is no longer waited for here";
    bool gone = false;
    // After release the caller has to collect the child by its pid. Polling 500 times with 10 ms
    // pauses allows about five seconds before the test gives up.
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = child_reaped(pid);
        if (!gone) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(gone);
    EXPECT_EQ(zombies(), 0);
}

TEST(ChildProcessTest, TickingWaitTicksWhileTheChildRunsAndEndsWithIt)
{
    // A static can be used by the lambda without a capture; it is set to 0 again below because it
    // outlives a repeated run of the test.
    static int ticks = 0;
    ticks = 0;
    child_process child({"/bin/sh", "-c", "sleep 0.3; exit 4"}, child_output::inherit);
    EXPECT_EQ(child.wait_ticking(20, [] { ++ticks; }), 4);
    EXPECT_GE(ticks, 2);
    EXPECT_EQ(zombies(), 0);
}

}  // namespace
