// The service manager's side: a datagram socket named by NOTIFY_SOCKET that the
// test reads, the readiness after both subscriptions, and the watchdog pings of
// the idle-stop ticker that stop when it hangs or the MQTT thread is stuck.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/pthread_open.h"
#include "core/service_notify.h"
#include "support/notify_socket.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

const int k_granted[] = {0};
const int k_refused[] = {0x87};  // MQTT 5 "not authorized"

using testsupport::NotifySocket;

void init_with(const NotifySocket &manager, const char *watchdog_usec = nullptr)
{
    setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
    if (watchdog_usec != nullptr) {
        setenv("WATCHDOG_USEC", watchdog_usec, 1);
    } else {
        unsetenv("WATCHDOG_USEC");
    }
    unsetenv("WATCHDOG_PID");
    service_notify_init();
}

TEST(ServiceNotifyTest, WithoutASocketNothingIsSentAndTheVariablesLeaveTheEnvironment)
{
    unsetenv("NOTIFY_SOCKET");
    service_notify_init();
    EXPECT_EQ(service_notify_send("READY=1"), -1);

    NotifySocket manager;
    init_with(manager, "2000000");
    // the tools the controller runs must not see them
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
    EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr);
    EXPECT_EQ(service_notify_send("STATUS=x"), 0);
    EXPECT_EQ(manager.next(1s), "STATUS=x");
}

TEST(ServiceNotifyTest, ReadyOnlyOnceBothSubscriptionsOfOneConnectionAreGranted)
{
    for (bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract socket name" : "socket path");
        NotifySocket manager(abstract);
        init_with(manager);

        service_session_connected();
        service_on_subscribe(nullptr, nullptr, 1, 1, k_granted);
        service_on_subscribe(nullptr, nullptr, 2, 1, k_refused);
        EXPECT_EQ(manager.next(200ms), "") << "one granted, one refused: commands would be lost";

        // the connection drops before the second acknowledgement: a fresh count
        service_session_connected();
        service_on_subscribe(nullptr, nullptr, 3, 1, k_granted);
        EXPECT_EQ(manager.next(200ms), "");
        service_on_subscribe(nullptr, nullptr, 4, 1, k_granted);
        std::string ready = manager.next(2s);
        EXPECT_EQ(ready.rfind("READY=1\n", 0), 0u) << ready;

        // later reconnections say nothing more
        service_session_connected();
        service_on_subscribe(nullptr, nullptr, 5, 1, k_granted);
        service_on_subscribe(nullptr, nullptr, 6, 1, k_granted);
        EXPECT_EQ(manager.next(200ms), "");
    }
}

TEST(ServiceNotifyTest, NoPingsWhenTheWatchdogIsMeantForAnotherProcess)
{
    NotifySocket manager;
    setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
    setenv("WATCHDOG_USEC", "200000", 1);
    setenv("WATCHDOG_PID", std::to_string(getpid() + 1).c_str(), 1);
    service_notify_init();
    for (int i = 0; i < 5; ++i) {
        service_watchdog_tick();
        std::this_thread::sleep_for(110ms);
    }
    EXPECT_EQ(manager.next(100ms), "");
}

// The controller's own idle-stop ticker on a thread of its own, started once per
// process and parked in the test hold between tests.
void park_ticker()
{
    g_service_hold_ticker = true;
    for (int i = 0; i < 300 && !g_service_ticker_held; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(g_service_ticker_held) << "the ticker never reached its hold";
}

void run_ticker_with(const NotifySocket &manager, const char *watchdog_usec)
{
    static bool started = false;
    if (started) {
        park_ticker();
    }
    init_with(manager, watchdog_usec);
    if (!started) {
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, nullptr, thread_exit_time, nullptr), 0);
        pthread_detach(thread);
        started = true;
    }
    g_service_hold_ticker = false;
}

// Pings must come at least this far apart and not much further.
void expect_ping_rate(NotifySocket &manager, std::chrono::milliseconds half_period)
{
    std::vector<clock_type::time_point> pings = manager.collect(3s, "WATCHDOG=1");
    EXPECT_GE(pings.size(), 5u) << "pings every " << half_period.count() << " ms expected";
    EXPECT_LE(pings.size(), static_cast<size_t>(3s / half_period) + 1);
    for (size_t i = 1; i < pings.size(); ++i) {
        EXPECT_GE(pings[i] - pings[i - 1], half_period - 30ms) << "ping " << i << " came early";
    }
}

TEST(ServiceWatchdogTest, TickerPingsAtHalfThePeriodAndStopsWhenItHangs)
{
    NotifySocket manager;
    run_ticker_with(manager, "500000");
    expect_ping_rate(manager, 250ms);

    park_ticker();
    manager.drain();
    EXPECT_TRUE(manager.collect(1500ms, "WATCHDOG=1").empty()) << "a hung ticker still pings";

    g_service_hold_ticker = false;
    EXPECT_EQ(manager.next(2s), "WATCHDOG=1") << "no ping once the ticker runs again";
    park_ticker();
}

TEST(ServiceWatchdogTest, PingsStopWhileTheMqttThreadIsStuckInACallback)
{
    NotifySocket manager;
    g_service_mqtt_stall_limit_ms = 400;
    run_ticker_with(manager, "400000");
    expect_ping_rate(manager, 200ms);
    {
        service_busy_scope stuck;
        std::this_thread::sleep_for(500ms);  // past the stall limit
        manager.drain();
        EXPECT_TRUE(manager.collect(1500ms, "WATCHDOG=1").empty()) << "a stuck MQTT thread still pings";
    }
    EXPECT_EQ(manager.next(2s), "WATCHDOG=1") << "no ping once the callback has returned";
    park_ticker();
    g_service_mqtt_stall_limit_ms = k_service_mqtt_stall_limit_ms;
}

}  // namespace
