#include "core/pthread_open.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "control/device_init.h"
#include "core/delay.h"
#include "core/startup.h"
#include "identity/device_identity.h"
#include "sim_board.h"
#include "system/harness.h"
#include "support/scratch.h"

namespace {

TEST(CountersTest, VerifyCountStartsAt12000AndStopsAt20000)
{
    EXPECT_EQ(g_verify_count.load(), 12000);
    thread_time_calculation_tick();
    EXPECT_EQ(g_verify_count.load(), 12001);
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
    thread_time_calculation_tick();
    EXPECT_EQ(g_device_delay_count.load(), 5000);
}

// Neutral writes of the drive pin since the last look: one per call of device_stop on model 101.
int drive_stops_since_last_look()
{
    int stops = 0;
    for (const sim::Call &call : sim::take_calls()) {
        stops += sim::to_string(call) == "pwmWrite 21 75";
    }
    return stops;
}

TEST(IdleTickerTest, FifthTickStopsAndTheCountThenSwingsBetween6And7)
{
    device_init(101);
    drive_stops_since_last_look();
    g_devcontrol_exit_count = 0;
    for (int tick = 1; tick <= 4; ++tick) {
        thread_exit_time_tick();
        EXPECT_EQ(g_devcontrol_exit_count.load(), tick);
        EXPECT_EQ(drive_stops_since_last_look(), 0) << "stopped on tick " << tick;
    }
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

std::atomic<int> s_create_calls{0};

int create_failing_third(pthread_t *thread, const pthread_attr_t *attr, thread_entry_t entry, void *arg)
{
    if (s_create_calls++ == 2) {
        return EAGAIN;
    }
    return pthread_create(thread, attr, entry, arg);
}

std::atomic<int> s_started{0};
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
    g_thread_create = pthread_create;

    EXPECT_EQ(rc, 3);
    EXPECT_EQ(s_create_calls.load(), 3);
    EXPECT_NE(g_thread[0], 0u);
    EXPECT_NE(g_thread[1], 0u);
    EXPECT_EQ(g_thread[2], 0u);
    EXPECT_EQ(g_thread[3], 0u);
    EXPECT_EQ(pthread_kill(g_thread[0], 0), 0);
    EXPECT_EQ(pthread_kill(g_thread[1], 0), 0);
    EXPECT_TRUE(log.has("ERROR", "创建线程 2 失败"));
}

TEST(ThreadStartTest, StartUpEndsWith249WhenAThreadCannotBeCreated)
{
    // The whole start-up, in a child process, with the third creation failing.
    testsupport::ScratchRoot root;
    root.write("/home/orangepi/car/master/Deviceld.txt", "LC0101A0000001");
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

}  // namespace
