#include "mqtt/mqtt_session_loop.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "core/shared_state.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_availability.h"
#include "mqtt/mqtt_backoff.h"
#include "mqtt/mqtt_clone_watch.h"
#include "mqtt/mqtt_init.h"
#include "mqtt/mqtt_limits.h"
#include "mqtt/mqtt_session_options.h"
#include "mqtt/mqtt_tls.h"

namespace {

using steady = std::chrono::steady_clock;

// The network loop wakes at least this often to check the session's deadline
// (a publish from another thread wakes it at once).
constexpr int k_loop_wait_ms = 1000;
// After the orderly end the pass only waits, this long at a time, until the
// session is resumed or the process ends.
constexpr int k_ended_wait_ms = 1000;
// A disconnect that does not get out this long after the session was given up
// (a broker that reads nothing) does not hold the rebuild up.
constexpr auto k_give_up_grace = std::chrono::seconds(1);

// What one attempt came to. MQTT thread only (the callbacks run there too).
struct attempt_record {
    mqtt_broker_t broker;
    steady::time_point started;  // the deadline of TCP, TLS and CONNACK runs from here
    bool connected = false; // the TCP connection is made
    bool up = false;        // the broker accepted the session
    std::int64_t up_ms = 0;  // ... at this steady time
    bool gave_up = false;   // no answer in time
    int error = 0;          // errno (or the lookup's code) when the library's call returned
    std::string why;        // what happened, when no code of the library says it
    bool tls_reported = false;  // the attempt's one warning was the TLS handshake's
    int connack_rc = 0;     // the broker's refusal, 0 when none
    int broker_reason = 0;  // reason of a DISCONNECT the broker sent, 0 when none
    std::optional<mqtt_broker_t> referred;  // the broker it named instead of itself
};

attempt_record s_attempt;
std::size_t s_next_index = 0;               // the list's broker for the next attempt
std::optional<mqtt_broker_t> s_redirect;    // ... unless a broker named another one
bool s_first_pass = true;

std::atomic<bool> s_rebuild_requested{false};
std::atomic<bool> s_end_asked{false};   // this side asked for the disconnect
std::atomic<bool> s_session_up{false};  // accepted by the broker and not yet closed
std::atomic<bool> s_ended{false};       // the orderly end has been made
std::atomic<long long> s_since_s{0};    // Unix seconds of the current connection
std::atomic<std::thread::id> s_loop_thread{};

// Pauses, and the orderly end's waits for the broker, sleep on this.
std::mutex s_wait_mutex;
std::condition_variable s_wait_changed;
bool s_pause_cut = false;
int s_awaited_mid = -1;
bool s_awaited_acked = false;
bool s_closed = false;

mqtt_backoff &backoff()
{
    static mqtt_backoff s_backoff(static_cast<std::int64_t>(g_settings.mqtt_reconnect_max_s) * 1000,
                                  mqtt_random_from_system());
    return s_backoff;
}

std::int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now().time_since_epoch()).count();
}

// Sleeps ms, or less when a disconnect asked for, the orderly end or a resume cuts it short.
void wait_pause(std::int64_t ms)
{
    std::unique_lock<std::mutex> hold(s_wait_mutex);
    s_wait_changed.wait_for(hold, std::chrono::milliseconds(ms), [] { return s_pause_cut; });
    s_pause_cut = false;
}

void cut_pause()
{
    std::lock_guard<std::mutex> hold(s_wait_mutex);
    s_pause_cut = true;
    s_wait_changed.notify_all();
}

std::vector<mqtt_broker_t> broker_list()
{
    std::vector<mqtt_broker_t> brokers;
    if (!mqtt_brokers_parse(g_settings.mqtt_host, g_settings.mqtt_port, &brokers)) {
        brokers = {mqtt_broker_t{g_settings.mqtt_host, g_settings.mqtt_port}};  // checked at start: not reached
    }
    return brokers;
}

mqtt_broker_t next_broker()
{
    if (s_redirect) {
        return *s_redirect;
    }
    const std::vector<mqtt_broker_t> brokers = broker_list();
    return brokers[s_next_index % brokers.size()];
}

bool same_broker(const mqtt_broker_t &a, const mqtt_broker_t &b) { return a.host == b.host && a.port == b.port; }

bool is_busy(int reason)
{
    return reason == k_mqtt_rc_server_busy || reason == k_mqtt_rc_quota_exceeded ||
           reason == k_mqtt_rc_connection_rate_exceeded;
}

bool is_moved(int reason) { return reason == k_mqtt_rc_use_another_server || reason == k_mqtt_rc_server_moved; }

// The Server Reference of a CONNACK or DISCONNECT: its first entry, read like CAR_MQTT_HOST.
void take_reference(const mosquitto_property *props)
{
    char *value = nullptr;
    if (props == nullptr || mosquitto_property_read_string(props, MQTT_PROP_SERVER_REFERENCE, &value, false) == nullptr) {
        return;
    }
    const std::unique_ptr<char, decltype(&std::free)> hold(value, &std::free);
    std::string first(value);
    first = first.substr(0, first.find(' '));
    std::vector<mqtt_broker_t> named;
    if (mqtt_brokers_parse(first, g_settings.mqtt_port, &named)) {
        s_attempt.referred = named.front();
    } else {
        my_zlog_warn("代理 %s 指向的代理无法识别: %s", mqtt_broker_text(s_attempt.broker).c_str(), value);
    }
}

// The reason of an attempt's end, in words: what happened, never the
// library's "Success" or "Unknown error." (its code for a failed call leaves
// the reason in errno, which later calls overwrite: it is kept when the call
// returns).
std::string reason_words(int rc)
{
    if (s_attempt.connack_rc != 0) {
        return mosquitto_reason_string(s_attempt.connack_rc);
    }
    if (s_attempt.broker_reason != 0) {
        return mosquitto_reason_string(s_attempt.broker_reason);
    }
    if (!s_attempt.why.empty()) {
        return s_attempt.why;
    }
    switch (rc) {
    case MOSQ_ERR_KEEPALIVE:
        return "keepalive timeout";
    case MOSQ_ERR_ERRNO:
        // the library reads a packet's body until it is whole: an end of the
        // stream there comes back as a failed read with no errno
        return s_attempt.error != 0 ? std::strerror(s_attempt.error) : "truncated packet";
    case MOSQ_ERR_EAI:
        return std::string("name lookup: ") + gai_strerror(s_attempt.error);
    case MOSQ_ERR_OVERSIZE_PACKET:
        return "packet over the " + std::to_string(k_mqtt_max_packet_bytes) + " bytes the session announces";
    case MOSQ_ERR_MALFORMED_PACKET:
        return "malformed packet";
    case MOSQ_ERR_PROTOCOL:
        return "protocol error";
    default:
        break;
    }
    const char *text = mosquitto_strerror(rc);
    if (std::strcmp(text, "Unknown error.") == 0) {
        return "MQTT library error " + std::to_string(rc);
    }
    return text;
}

// The attempt ended inside the TLS handshake: its own warning says why.
bool tls_failed()
{
    return g_settings.mqtt_tls && s_attempt.connected && !s_attempt.up && !mqtt_tls_handshake_done();
}

// The attempt's one warning when its TLS handshake failed, with the broker and
// the reason; true when it was that.
bool report_tls_failure(int rc)
{
    if (!tls_failed() || s_attempt.tls_reported) {
        return s_attempt.tls_reported;
    }
    s_attempt.tls_reported = true;
    my_zlog_warn("与代理的TLS握手失败: %s: %s", mqtt_broker_text(s_attempt.broker).c_str(),
                 mqtt_tls_failure(reason_words(rc)).c_str());
    return true;
}

// After a failed pass: the outcome, where the next attempt goes, the pause, each logged once.
// at_longest: the bound goes to the longest at once (the pause still drawn below
// it); whole_longest: the pause is the longest itself.
void after_failure(int rc, bool at_longest, bool whole_longest = false)
{
    const std::string address = mqtt_broker_text(s_attempt.broker);
    const std::string why = reason_words(rc);
    if (!s_attempt.tls_reported && !s_attempt.broker.host.empty()) {
        if (s_attempt.up) {
            my_zlog_warn("与代理 %s 的连接中断: %s", address.c_str(), why.c_str());
        } else {
            my_zlog_warn("连接代理 %s 失败: %s", address.c_str(), why.c_str());
        }
    }
    const bool moved = is_moved(s_attempt.connack_rc) || is_moved(s_attempt.broker_reason);
    const char *switch_why = "列表中的下一个代理";
    if (moved && s_attempt.referred) {
        s_redirect = s_attempt.referred;
        switch_why = "代理指向";
    } else if (s_attempt.up && !moved) {
        s_next_index = 0;
        switch_why = "连接中断后回到列表中的第一个代理";
    } else if (!s_attempt.broker.host.empty()) {
        ++s_next_index;
    }
    at_longest = at_longest || is_busy(s_attempt.connack_rc) || is_busy(s_attempt.broker_reason);
    std::int64_t pause = backoff().next_pause_ms(steady_ms(), at_longest || whole_longest);
    if (whole_longest) {
        pause = backoff().longest_ms();
    }
    const std::int64_t bound = backoff().last_bound_ms();
    const mqtt_broker_t next = next_broker();
    const std::string next_address = mqtt_broker_text(next);
    my_zlog_info("%lld 毫秒后连接代理 %s（上限 %lld 毫秒）: %s", static_cast<long long>(pause), next_address.c_str(),
                 static_cast<long long>(bound), why.c_str());
    if (!s_attempt.broker.host.empty() && !same_broker(next, s_attempt.broker)) {
        my_zlog_notice("改连代理 %s（此前 %s）: %s", next_address.c_str(), address.c_str(), switch_why);
    }
    wait_pause(pause);
}

// "offline" and a normal disconnect on the MQTT thread itself: both queued, in
// this order; they leave when the running handler returns to the loop.
void end_on_loop_thread(struct mosquitto *client)
{
    if (!s_session_up || client == nullptr) {
        return;
    }
    mqtt_state_publish(client, k_state_offline, s_since_s, nullptr);
    s_end_asked = true;
    mosquitto_disconnect(client);
    my_zlog_info("已向代理 %s 报告离线", mqtt_broker_text(s_attempt.broker).c_str());
}

void on_connect_v5(struct mosquitto *client, void *, int rc, int, const mosquitto_property *props)
{
    const std::string address = mqtt_broker_text(s_attempt.broker);
    if (rc != 0) {
        s_attempt.connack_rc = rc;
        take_reference(props);
        return;
    }
    s_attempt.up = true;
    s_attempt.up_ms = steady_ms();
    s_session_up = true;
    backoff().connected(steady_ms());
    my_zlog_info("已连接代理 %s", address.c_str());
    if (s_ended) {
        end_on_loop_thread(client);  // the end came while this connection was being made
        return;
    }
    const int pub_rc = mqtt_state_publish(client, k_state_online, s_since_s, nullptr);
    if (pub_rc != MOSQ_ERR_SUCCESS) {
        my_zlog_error("在线状态发布失败: %s", mosquitto_strerror(pub_rc));
    }
}

void on_disconnect_v5_loop(struct mosquitto *client, void *userdata, int rc, const mosquitto_property *props)
{
    on_disconnect_v5(client, userdata, rc, props);  // a session taken over by another client
    // The library reports its own failures with its small error numbers; a reason
    // from 0x80 on is the broker's DISCONNECT.
    if (rc >= 0x80) {
        s_attempt.broker_reason = rc;
        take_reference(props);  // libmosquitto 2.0 drops a DISCONNECT's properties: none there
    }
}

void on_publish_v5(struct mosquitto *, void *, int mid, int, const mosquitto_property *)
{
    std::lock_guard<std::mutex> hold(s_wait_mutex);
    if (mid == s_awaited_mid) {
        s_awaited_acked = true;
        s_wait_changed.notify_all();
    }
}

template <typename Done>
void wait_for(int ms, Done done)
{
    std::unique_lock<std::mutex> hold(s_wait_mutex);
    s_wait_changed.wait_for(hold, std::chrono::milliseconds(ms), done);
}

}  // namespace

void mqtt_session_callbacks_set(struct mosquitto *client)
{
    mosquitto_connect_v5_callback_set(client, on_connect_v5);
    mosquitto_disconnect_v5_callback_set(client, on_disconnect_v5_loop);
    mosquitto_publish_v5_callback_set(client, on_publish_v5);
}

// Waits, until the attempt's deadline, for the TCP connection the library has
// begun: its result, as the library's codes, with errno or the reason kept.
static int mqtt_session_await_tcp(struct mosquitto *client);

int mqtt_session_connect(struct mosquitto *client)
{
    s_attempt = attempt_record{};
    s_attempt.started = steady::now();
    s_attempt.broker = next_broker();
    s_redirect.reset();
    s_since_s = static_cast<long long>(std::time(nullptr));
    my_zlog_info("正在连接代理 %s", mqtt_broker_text(s_attempt.broker).c_str());
    // Without a will (it logged why) the vehicle still connects: being driven
    // matters more than being seen.
    if (mqtt_state_will_set(client, s_since_s) != MOSQ_ERR_SUCCESS) {
        mosquitto_will_clear(client);
    }
    // The Maximum Packet Size (mqtt_limits.h) and the session expiry that lets
    // the will's delay work.
    mosquitto_property *props = mqtt_connect_properties().release();
    int rc = mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, k_mqtt_session_expiry_s);
    if (rc == MOSQ_ERR_SUCCESS && g_settings.mqtt_tls) {
        rc = mqtt_tls_set(client, s_attempt.broker.host);
        if (rc != MOSQ_ERR_SUCCESS) {
            s_attempt.connected = true;  // so that the TLS warning says why
            s_attempt.why = "TLS set-up";
        }
    }
    // The connect itself does not wait for the broker (a broker that drops
    // the connection's first packets would hold it for the kernel's two
    // minutes of retries): the connection is awaited below, the handshake and
    // the CONNACK in the network loop, all within one deadline.
    if (rc == MOSQ_ERR_SUCCESS) {
        errno = 0;
        rc = mosquitto_connect_bind_async_v5(client, s_attempt.broker.host.c_str(), s_attempt.broker.port,
                                             g_settings.mqtt_keepalive_s, nullptr, props);
        s_attempt.error = errno;
    }
    mosquitto_property_free_all(&props);
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mqtt_session_await_tcp(client);
    }
    return rc;
}

static int mqtt_session_await_tcp(struct mosquitto *client)
{
    const int fd = mosquitto_socket(client);
    const auto deadline = s_attempt.started + std::chrono::seconds(k_mqtt_session_up_timeout_s);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0) {
            s_attempt.why = "TCP connect: no answer within " + std::to_string(k_mqtt_session_up_timeout_s) + " s";
            return MOSQ_ERR_UNKNOWN;
        }
        pollfd p{fd, POLLOUT, 0};
        const int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            s_attempt.error = errno;
            return MOSQ_ERR_ERRNO;
        }
        if (n > 0) {
            break;
        }
    }
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
        error = errno;
    }
    if (error != 0) {
        s_attempt.error = error;
        return MOSQ_ERR_ERRNO;
    }
    s_attempt.connected = true;
    return MOSQ_ERR_SUCCESS;
}

void mqtt_session_report_connect_failure(int rc)
{
    if (!report_tls_failure(rc)) {
        my_zlog_warn("Failed to connect to broker: %s", reason_words(rc).c_str());
    }
}

int mqtt_cycle(struct mosquitto *client)
{
    std::optional<steady::time_point> gave_up_at;
    int rc = MOSQ_ERR_SUCCESS;
    for (;;) {
        errno = 0;
        rc = mosquitto_loop(client, k_loop_wait_ms, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            s_attempt.error = errno;
            break;
        }
        const auto now = steady::now();
        if (!s_attempt.up && !gave_up_at &&
            now - s_attempt.started >= std::chrono::seconds(k_mqtt_session_up_timeout_s)) {
            // the broker took the connection and never finished the handshake or answered
            gave_up_at = now;
            s_attempt.gave_up = true;
            s_attempt.why = (g_settings.mqtt_tls && !mqtt_tls_handshake_done() ? "not finished within "
                                                                                 : "no CONNACK within ") +
                            std::to_string(k_mqtt_session_up_timeout_s) + " s";
            my_zlog_warn("MQTT会话%d秒内未建立，重建会话", k_mqtt_session_up_timeout_s);
            s_rebuild_requested = true;
            mosquitto_disconnect(client);
        } else if (gave_up_at && now - *gave_up_at >= k_give_up_grace) {
            break;
        }
    }
    s_session_up = false;
    const bool tls = report_tls_failure(rc);
    if (s_end_asked || s_rebuild_requested) {
        return MOSQ_ERR_SUCCESS;  // ended from this side; the pass tells a rebuild from an end
    }
    if (!tls) {
        my_zlog_warn("mqtt loop error: %s", reason_words(rc).c_str());
    }
    return rc;
}

void mqtt_reconnect_cycle(void)
{
    s_loop_thread = std::this_thread::get_id();
    if (s_ended) {
        wait_pause(k_ended_wait_ms);
        return;
    }
    if (s_first_pass) {
        s_first_pass = false;
        wait_pause(backoff().start_spread_ms());
    }
    // Only this thread writes `mosq`, so it reads it without the guard.
    if (mosq == nullptr) {
        mqtt_init();
        if (mosq == nullptr) {
            mqtt_clean(nullptr);
            my_zlog_error("Failed to create mosquitto client");
            s_attempt = attempt_record{};
            after_failure(MOSQ_ERR_NOMEM, false);
            return;
        }
    }

    // The result is stored before the client can be destroyed, so the heartbeat
    // sees the failure first.
    s_rebuild_requested = false;
    s_end_asked = false;
    int rc = mqtt_create(mosq);
    g_mqtt_grc = rc;
    if (rc != MOSQ_ERR_SUCCESS) {
        my_zlog_warn("mqtt fail ...");
        mqtt_destroy_client();
        after_failure(rc, false);
        return;
    }

    rc = mqtt_cycle(mosq);
    // Thrown off for another client with this id: a pause at once would throw
    // that one off in turn, and two vehicles would take turns several times a
    // second; the whole longest pause keeps it to one turn in that time.
    bool id_conflict = mqtt_session_take_id_conflict();
    // ... or by a broker that says nothing of it (mqtt_clone_watch.h)
    if (rc != MOSQ_ERR_SUCCESS && !id_conflict && s_attempt.up && s_attempt.broker_reason == 0) {
        id_conflict = mqtt_clone_watch_session_lost(s_attempt.up_ms, steady_ms());
    }
    if (rc == MOSQ_ERR_SUCCESS && (s_rebuild_requested.exchange(false) || id_conflict)) {
        rc = MOSQ_ERR_CONN_LOST;  // ended to be rebuilt: as after a failed connect
    }
    g_mqtt_grc = rc;
    if (rc != MOSQ_ERR_SUCCESS) {
        my_zlog_warn("mqtt fail ...");
        mqtt_destroy_client();
    }
    my_zlog_warn("mqtt disconnected ...");
    if (rc != MOSQ_ERR_SUCCESS) {
        after_failure(rc, false, id_conflict);
    } else if (s_attempt.up) {
        s_next_index = 0;  // ended on purpose: the next pass starts the list again, at once
    }
}

void mqtt_session_rebuild(struct mosquitto *client)
{
    s_rebuild_requested = true;
    mosquitto_disconnect(client);
}

void mqtt_session_disconnect_asked(void)
{
    s_end_asked = true;
    cut_pause();
}

void mqtt_session_closed(int)
{
    s_session_up = false;
    std::lock_guard<std::mutex> hold(s_wait_mutex);
    s_closed = true;
    s_wait_changed.notify_all();
}

void mqtt_session_end(void)
{
    s_ended = true;
    cut_pause();
    if (std::this_thread::get_id() == s_loop_thread.load()) {
        end_on_loop_thread(mosq);
        return;
    }
    int rc = MOSQ_ERR_NO_CONN;
    {
        std::lock_guard<std::mutex> hold(s_wait_mutex);
        s_awaited_acked = false;
        s_closed = false;
        rc = mqtt_with_client([&](struct mosquitto *client) {
            return s_session_up ? mqtt_state_publish(client, k_state_offline, s_since_s, &s_awaited_mid)
                                : MOSQ_ERR_NO_CONN;
        });
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        return;  // no session: nothing to tell
    }
    wait_for(k_mqtt_end_wait_ms, [] { return s_awaited_acked || s_closed; });
    s_end_asked = true;
    mqtt_with_client([](struct mosquitto *client) { return mosquitto_disconnect(client); });
    wait_for(k_mqtt_end_close_wait_ms, [] { return s_closed; });
    my_zlog_info("已向代理报告离线%s", s_awaited_acked ? "" : "（未收到确认）");
}

void mqtt_session_resume(void)
{
    s_ended = false;
    cut_pause();
}
