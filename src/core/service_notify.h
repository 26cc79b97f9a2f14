// Tells the service manager how the controller is doing, through the datagram
// socket it names in NOTIFY_SOCKET (nothing happens where that is unset):
// "READY=1" once the MQTT session has both command subscriptions acknowledged,
// and "WATCHDOG=1" at half the WATCHDOG_USEC period, sent by the idle-stop
// ticker itself and only while the MQTT thread is not stuck in a handler or a
// connect.
// A hung ticker means the vehicle can no longer stop itself: the pings stop and
// the manager restarts the service.
#pragma once

#include <atomic>
#include <cstdint>

struct mosquitto;

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID and removes them from the
// environment, so the tools the controller runs never talk to the manager.
// Called once at start, before any worker thread exists.
void service_notify_init(void);

// One message to the manager: 0 when sent, -1 otherwise (or when there is no socket).
int service_notify_send(const char *text);

// A new broker connection: its subscriptions are awaited afresh.
void service_session_connected(void);
// The client's subscribe callback: an acknowledgement that granted every topic
// counts; the second one makes the service ready.
void service_on_subscribe(struct mosquitto *client, void *user_data, int mid, int qos_count,
                          const int *granted_qos);

// One tick of the idle-stop ticker: pings the watchdog when a ping is due and
// the MQTT thread is not stuck.
void service_watchdog_tick(void);

// Held by the MQTT thread while it runs code of ours (a message handler, a
// connect): one that does not return within the stall limit counts as hung.
// Waiting in the library's network loop is not being stuck.
class service_busy_scope {
public:
    service_busy_scope();
    ~service_busy_scope();
    service_busy_scope(const service_busy_scope &) = delete;
    service_busy_scope &operator=(const service_busy_scope &) = delete;
};

// The longest a message handler may run: the Wi-Fi change waits several
// settling periods and nmcli's own timeouts.
inline constexpr std::int64_t k_service_mqtt_stall_limit_ms = 5 * 60 * 1000;
inline constexpr int k_service_subscriptions = 2;  // app2dev and ser2dev

// Test hooks: the stall limit in use, and a hold that makes the ticker hang
// inside its tick until released (`g_service_ticker_held` tells it is there).
extern std::atomic<std::int64_t> g_service_mqtt_stall_limit_ms;
extern std::atomic<bool> g_service_hold_ticker;
extern std::atomic<bool> g_service_ticker_held;
