/*
 * Calls the per-tick counter functions directly, without their threads, so that a count can be
 * checked after one exact tick. Thread creation goes through the g_thread_create pointer, which
 * two tests swap for a version that fails on its third call. The priority tests run
 * thread_exit_time_priority on the thread to be measured and then read the result from the
 * scheduler or from /proc. Counters, thread ids, the hook and the resource limit belong to the
 * whole process, so a test either sets them itself or relies on what ran before it.
 */
#include "core/pthread_open.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "control/device_init.h"
#include "core/delay.h"
#include "core/startup.h"
#include "identity/device_identity.h"
#include "sim_board.h"
#include "system/harness.h"
#include "support/scratch.h"
#include "support/thread_caps.h"

namespace {

// Reads the start value of a process-wide counter, so no tick may have run earlier in the process.
// It leaves the delay count at its ceiling, which is why the next test sets that count to 0 first.
TEST(CountersTest, VerifyCountStartsAt12000AndStopsAt20000)
{
    EXPECT_EQ(g_verify_count.load(), 12000);
    thread_time_calculation_tick();
    EXPECT_EQ(g_verify_count.load(), 12001);
    // From 12001 the ceiling is 7999 ticks away, so the last 1001 of these 9000 ticks show that
    // the count holds at 20000 instead of wrapping or running on.
    for (int i = 0; i < 9000; ++i) {
        thread_time_calculation_tick();
        ASSERT_LE(g_verify_count.load(), 20000);
        ASSERT_LE(g_device_delay_count.load(), 5000);
    }
    EXPECT_EQ(g_verify_count.load(), 20000);
    EXPECT_EQ(g_device_delay_count.load(), 5000);
}

TEST(CountersTest, DelayCountRisesOnePerTickUntil5000)
{
    g_device_delay_count = 0;
    for (int i = 0; i < 4999; ++i) {
        thread_time_calculation_tick();
    }
    EXPECT_EQ(g_device_delay_count.load(), 4999);
    thread_time_calculation_tick();
    EXPECT_EQ(g_device_delay_count.load(), 5000);
    // One tick beyond the ceiling: a count that was compared only after being raised would show
    // 5001 here.
    thread_time_calculation_tick();
    EXPECT_EQ(g_device_delay_count.load(), 5000);
}

// Neutral writes of the drive pin since the last look: one per call of device_stop on model 101.
int drive_stops_since_last_look()
{
    int stops = 0;
    for (const sim::Call &call : sim::take_calls()) {
        // The comparison adds 1 or 0. The match is on the exact text, so a write to another pin or
        // with another value is not counted.
        stops += sim::to_string(call) == "pwmWrite 21 75";
    }
    return stops;
}

TEST(IdleTickerTest, FifthTickStopsAndTheCountThenSwingsBetween6And7)
{
    device_init(101);
    // Throws away the calls recorded during device_init, so that the first look in the loop sees
    // just what the ticks did.
    drive_stops_since_last_look();
    g_devcontrol_exit_count = 0;
    for (int tick = 1; tick <= 4; ++tick) {
        thread_exit_time_tick();
        EXPECT_EQ(g_devcontrol_exit_count.load(), tick);
        EXPECT_EQ(drive_stops_since_last_look(), 0) << "stopped on tick " << tick;
    }
    // The count reads 6 after the fifth tick, not 5, and the tick after it ends at 6 again with
    // one more stop.
    thread_exit_time_tick();
    EXPECT_EQ(g_devcontrol_exit_count.load(), 6);
    EXPECT_EQ(drive_stops_since_last_look(), 1);
    // while no message comes, the stop is repeated on every tick
    thread_exit_time_tick();
    EXPECT_EQ(g_devcontrol_exit_count.load(), 6);
    EXPECT_EQ(drive_stops_since_last_look(), 1);
    // a message in between restarts the count
    g_devcontrol_exit_count = 0;
    thread_exit_time_tick();
    EXPECT_EQ(g_devcontrol_exit_count.load(), 1);
    EXPECT_EQ(drive_stops_since_last_look(), 0);
}

// Counts calls of the failing hook across tests; it must be 0 when a test installs the hook, or a
// different creation fails.
std::atomic<int> s_create_calls{0};

// Stands in for pthread_create through g_thread_create. Calls before and after the third create
// real threads, so a caller that carried on after the failure would be caught by a count above 3.
int create_failing_third(pthread_t *thread, const pthread_attr_t *attr, thread_entry_t entry, void *arg)
{
    // The old value is compared, so calls see 0, 1, 2 and the third one fails. Like pthread_create
    // it returns the error number, and it leaves *thread untouched.
    if (s_create_calls++ == 2) {
        return EAGAIN;
    }
    return pthread_create(thread, attr, entry, arg);
}

std::atomic<int> s_started{0};
// Thread body that never returns, so the thread ids stay valid for pthread_kill. pause comes back
// after a handled signal, hence the loop.
void *count_and_park(void *)
{
    ++s_started;
    for (;;) {
        pause();
    }
    return nullptr;
}

TEST(ThreadStartTest, FailedThirdThreadStopsCreationAndKeepsTheFirstTwo)
{
    testsupport::ScratchRoot root;
    testsupport::LogSession log(root);
    ASSERT_EQ(log.init_result(), 0);
    g_thread_create = create_failing_third;

    int rc = thread_start_init(count_and_park, count_and_park, count_and_park, count_and_park, count_and_park,
                               count_and_park);
    // The real function goes back before the checks, so tests that follow create threads normally
    // whatever the checks find.
    g_thread_create = pthread_create;

    // The result is 3 for the third thread, while the log line names the same thread by its array
    // index, 2.
    EXPECT_EQ(rc, 3);
    EXPECT_EQ(s_create_calls.load(), 3);
    EXPECT_NE(g_thread[0], 0u);
    EXPECT_NE(g_thread[1], 0u);
    EXPECT_EQ(g_thread[2], 0u);
    EXPECT_EQ(g_thread[3], 0u);
    // Signal 0 delivers nothing and just reports whether the thread can be signalled: the two
    // threads created before the failure are left running.
    EXPECT_EQ(pthread_kill(g_thread[0], 0), 0);
    EXPECT_EQ(pthread_kill(g_thread[1], 0), 0);
    EXPECT_TRUE(log.has("ERROR", "创建线程 2 失败"));
}

TEST(ThreadStartTest, StartUpEndsWith249WhenAThreadCannotBeCreated)
{
    // The whole start-up, in a child process, with the third creation failing.
    testsupport::ScratchRoot root;
    root.write("/home/orangepi/car/master/Deviceld.txt", "LC0101A0000001");
    // The hooks and environment set inside the block end with the child, so nothing is put back.
    // The child starts with the parent's call count and must reset it. The exit status carries all
    // checks at once: 1 if a log line or a thread id is missing, otherwise the low 8 bits of
    // car_main's result, where -7, for example, would come out as 249.
    EXPECT_EXIT(
        {
            s_create_calls = 0;
            g_thread_create = create_failing_third;
            g_sleep_s = [](int) {};  // no 10 s pause after the model set-up
            setenv("CAR_SETTINGS_SERVER", ("127.0.0.1:" + std::to_string(harness::unused_port())).c_str(), 1);
            int rc = car_main();
            bool logged = testsupport::read_file(root.log_path()).find("[WARN] 多线程初始化失败") != std::string::npos;
            bool named = testsupport::read_file(root.log_path()).find("[ERROR] 创建线程 2 失败") != std::string::npos;
            std::_Exit(logged && named && g_thread[0] != 0 && g_thread[1] != 0 ? rc & 0xff : 1);
        },
        ::testing::ExitedWithCode(249), "");
}

// The policy and priority the calling thread runs at.
std::pair<int, int> own_schedule()
{
    // No scheduling policy is -1, so a failed query cannot pass for SCHED_OTHER, which is 0 on
    // Linux.
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    return {policy, param.sched_priority};
}

// Lowers RLIMIT_RTPRIO to 0 for the life of the object.
class NoRealtimeLimit {
public:
    NoRealtimeLimit()
    {
        // The old limits are kept for the destructor, and the copy below keeps the hard limit as
        // it was.
        getrlimit(RLIMIT_RTPRIO, &old_);
        rlimit none = old_;
        // Lowers the soft limit alone. An unprivileged process may raise it again up to the hard
        // limit, but could not undo a lowered hard limit.
        none.rlim_cur = 0;
        setrlimit(RLIMIT_RTPRIO, &none);
    }
    ~NoRealtimeLimit() { setrlimit(RLIMIT_RTPRIO, &old_); }

private:
    rlimit old_{};
};

// The priority is written out in this text and does not follow k_idle_stop_rt_priority; the words
// in brackets are the system's message for EPERM.
constexpr const char *k_normal_priority_notice =
    "空闲停车线程以普通优先级运行：实时优先级 SCHED_FIFO 10 不可用（Operation not permitted）";

TEST(IdleTickerPriorityTest, TheTickerRunsFirstInFirstOutWhereAllowed)
{
    if (!testsupport::may_run_realtime(k_idle_stop_rt_priority)) {
        GTEST_SKIP() << "this account may not run real-time threads (no CAP_SYS_NICE, RLIMIT_RTPRIO below "
                     << k_idle_stop_rt_priority << ")";
    }
    testsupport::ScratchRoot root;
    testsupport::LogSession log(root);
    ASSERT_EQ(log.init_result(), 0);
    int rc = -1;
    std::pair<int, int> schedule;
    // The function changes the thread that calls it, so a separate thread takes the real-time
    // priority and the test's own thread stays normal. The schedule has to be read on that same
    // thread, before it ends.
    std::thread ticker([&] {
        rc = thread_exit_time_priority();
        schedule = own_schedule();
    });
    // The join also makes rc and schedule, written by the other thread, readable here without a
    // lock.
    ticker.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(schedule, std::make_pair(SCHED_FIFO, k_idle_stop_rt_priority));
    EXPECT_FALSE(log.contains("普通优先级"));
}

TEST(IdleTickerPriorityTest, WhereNotAllowedItRunsAtNormalPriorityWithOneNotice)
{
    testsupport::ScratchRoot root;
    testsupport::LogSession log(root);
    ASSERT_EQ(log.init_result(), 0);
    int rc = -1;
    std::pair<int, int> schedule;
    // Linux grants real-time priority through either the capability or the limit, so both have to
    // be taken away for the refusal to happen.
    NoRealtimeLimit no_realtime;
    // as the unprivileged account it is for root: no CAP_SYS_NICE on this thread
    ASSERT_TRUE(testsupport::run_without_capabilities({CAP_SYS_NICE}, [&] {
        rc = thread_exit_time_priority();
        schedule = own_schedule();
    }));
    EXPECT_EQ(rc, EPERM);
    EXPECT_EQ(schedule.first, SCHED_OTHER);
    // Counts matching lines instead of searching once, so a notice written twice fails as well.
    std::size_t notices = 0;
    for (const std::string &line : log.lines()) {
        notices += line.find(std::string("[NOTICE] ") + k_normal_priority_notice) != std::string::npos;
    }
    EXPECT_EQ(notices, 1u) << testsupport::read_file(root.log_path());
}

// The "priority" field of /proc/thread-self/stat: 0..39 for a normal thread,
// negative while it runs at a real-time priority (its own or one inherited).
int own_kernel_priority()
{
    std::ifstream stat("/proc/thread-self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the thread's name in brackets and may itself hold blanks or brackets.
    // Starting two characters after the last ')' lands on field 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    // The reading happens in the condition: field 3 is read first and the loop ends with field 18,
    // the priority, in the string.
    for (int i = 3; i <= 18 && fields >> field; ++i) {
    }
    return std::stoi(field);
}

// Tries out a real mutex, because the attribute can be accepted where creating a mutex with it
// still fails.
bool priority_inheritance_available()
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutex_t probe;
    const bool ok = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0 &&
                    pthread_mutex_init(&probe, &attr) == 0;
    // A mutex whose init failed must not be destroyed; the attribute object is released either
    // way.
    if (ok) {
        pthread_mutex_destroy(&probe);
    }
    pthread_mutexattr_destroy(&attr);
    return ok;
}

// The MQTT thread holds the idle count's mutex at a normal priority when the
// ticker wants it: the holder runs at the ticker's priority until it lets go.
TEST(IdleTickerPriorityTest, AHolderOfTheIdleCountRunsAtTheTickersPriorityWhileItWaits)
{
    if (!testsupport::may_run_realtime(k_idle_stop_rt_priority)) {
        GTEST_SKIP() << "this account may not run real-time threads";
    }
    if (!priority_inheritance_available()) {
        GTEST_SKIP() << "no priority-inheriting mutexes here (an emulator without PI futexes)";
    }
    testsupport::ScratchRoot root;
    testsupport::LogSession log(root);
    const int normal = own_kernel_priority();
    ASSERT_GE(normal, 0) << "the test runs at a normal priority";
    // Locked before the ticker exists, so the ticker is certain to find the mutex taken.
    pthread_mutex_lock(&g_exit_count_mutex);
    std::atomic<bool> waiting{false};
    std::thread ticker([&] {
        thread_exit_time_priority();
        // Set just before the lock call, so it proves that the ticker got this far but not that it
        // is blocked yet. The loop below therefore watches the priority itself.
        waiting = true;
        pthread_mutex_lock(&g_exit_count_mutex);
        pthread_mutex_unlock(&g_exit_count_mutex);
    });
    int boosted = own_kernel_priority();
    // Waits up to 500 times 10 ms, about 5 s, and stops as soon as the priority turns negative.
    for (int i = 0; i < 500 && boosted >= 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        boosted = own_kernel_priority();
    }
    // Must come before the join: the ticker cannot finish while this thread holds the mutex.
    pthread_mutex_unlock(&g_exit_count_mutex);
    ticker.join();
    EXPECT_TRUE(waiting);
    // The kernel shows real-time priority p as -1 - p, so 10 would appear as -11.
    EXPECT_EQ(boosted, -1 - k_idle_stop_rt_priority);
    EXPECT_EQ(own_kernel_priority(), normal) << "the inherited priority outlived the unlock";
}

}  // namespace
