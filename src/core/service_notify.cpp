#include "core/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/delay.h"

std::atomic<std::int64_t> g_service_mqtt_stall_limit_ms{k_service_mqtt_stall_limit_ms};
std::atomic<bool> g_service_hold_ticker{false};
std::atomic<bool> g_service_ticker_held{false};

namespace {

// Written by service_notify_init before any worker thread exists, read-only afterwards.
sockaddr_un s_address{};
socklen_t s_address_len = 0;
int s_socket = -1;
std::int64_t s_ping_interval_ms = 0;  // 0: no watchdog

std::atomic<int> s_acknowledged{0};
std::atomic<bool> s_ready_sent{false};
std::atomic<std::int64_t> s_mqtt_busy_since_ms{0};  // 0: not inside a callback
std::int64_t s_last_ping_ms = 0;                     // the ticker's own

std::int64_t now_ms()
{
    using namespace std::chrono;
    // +1 so that a reading is never 0, the "not busy" mark
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + 1;
}

// "/run/..." is a path; "@..." an abstract name, the '@' standing for the leading zero byte.
bool set_address(const char *name)
{
    std::size_t len = std::strlen(name);
    if (len < 2 || len >= sizeof s_address.sun_path || (name[0] != '/' && name[0] != '@')) {
        return false;
    }
    s_address = {};
    s_address.sun_family = AF_UNIX;
    std::memcpy(s_address.sun_path, name, len);
    if (name[0] == '@') {
        s_address.sun_path[0] = '\0';
        s_address_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    } else {
        s_address_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + 1);
    }
    return true;
}

// WATCHDOG_USEC for this process: a positive number of microseconds, meant for
// us when WATCHDOG_PID is unset or names this process.
std::int64_t watchdog_usec()
{
    const char *usec = std::getenv("WATCHDOG_USEC");
    if (usec == nullptr) {
        return 0;
    }
    if (const char *pid = std::getenv("WATCHDOG_PID"); pid != nullptr && std::atoll(pid) != getpid()) {
        return 0;
    }
    char *end = nullptr;
    long long value = std::strtoll(usec, &end, 10);
    return (end != usec && *end == '\0' && value > 0) ? value : 0;
}

bool mqtt_thread_stuck(std::int64_t now)
{
    std::int64_t since = s_mqtt_busy_since_ms.load();
    return since != 0 && now - since >= g_service_mqtt_stall_limit_ms.load();
}

}  // namespace

void service_notify_init(void)
{
    s_socket = -1;
    s_ping_interval_ms = 0;
    s_acknowledged = 0;
    s_ready_sent = false;
    s_mqtt_busy_since_ms = 0;
    s_last_ping_ms = 0;

    const char *name = std::getenv("NOTIFY_SOCKET");
    if (name != nullptr && set_address(name)) {
        s_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        std::int64_t usec = watchdog_usec();
        s_ping_interval_ms = usec > 0 ? (usec / 2 + 999) / 1000 : 0;
    }
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
}

int service_notify_send(const char *text)
{
    if (s_socket < 0) {
        return -1;
    }
    // Never waits: a manager that is not reading must not hold up the ticker.
    ssize_t rc;
    do {
        rc = sendto(s_socket, text, std::strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr *>(&s_address), s_address_len);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? -1 : 0;
}

void service_session_connected(void)
{
    s_acknowledged = 0;
}

void service_on_subscribe(struct mosquitto *, void *, int, int qos_count, const int *granted_qos)
{
    for (int i = 0; i < qos_count; ++i) {
        if (granted_qos[i] < 0 || granted_qos[i] > 2) {
            return;  // refused: commands on that topic would never arrive
        }
    }
    if (++s_acknowledged >= k_service_subscriptions && !s_ready_sent.exchange(true)) {
        service_notify_send("READY=1\nSTATUS=connected to the broker, taking commands");
    }
}

void service_watchdog_tick(void)
{
    while (g_service_hold_ticker.load()) {
        g_service_ticker_held = true;
        delay_ms(10);
    }
    g_service_ticker_held = false;

    if (s_ping_interval_ms == 0) {
        return;
    }
    std::int64_t now = now_ms();
    if (now - s_last_ping_ms < s_ping_interval_ms || mqtt_thread_stuck(now)) {
        return;
    }
    if (service_notify_send("WATCHDOG=1") == 0) {
        s_last_ping_ms = now;
    }
}

service_busy_scope::service_busy_scope()
{
    s_mqtt_busy_since_ms = now_ms();
}

service_busy_scope::~service_busy_scope()
{
    s_mqtt_busy_since_ms = 0;
}
