#include "mqtt/mqtt_init.h"

#include <cjson/cJSON.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/delay.h"
#include "core/service_notify.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_limits.h"
#include "mqtt/mqtt_guard.h"
#include "mqtt/mqtt_reply.h"
#include "mqtt/mqtt_session_options.h"

struct mosquitto *mosq = nullptr;

namespace {

// Held for the whole of every publish and for every change of `mosq`: the client
// is taken out of `mosq` under it before it is destroyed, so no publish can still
// be using it then.
std::mutex s_mosq_guard;

std::atomic<mqtt_message_handler_t> s_message_handler{nullptr};

// Set when the session must be built again from scratch (a refused subscription,
// a session not up in time): the pass that sees its network loop end then treats
// it as a failure.
std::atomic<bool> s_rebuild_requested{false};

// Watches every connection attempt: if the session is not up by the deadline
// (a broker that takes the connection and never answers), it asks for a rebuild
// and ends the network loop. It keeps asking every second until the pass has
// ended, since a disconnect that meets a connect under way can be lost.
class session_watchdog {
public:
    static session_watchdog &instance()
    {
        // never destroyed: its thread waits on it until the process ends
        static session_watchdog *s_watchdog = new session_watchdog;
        return *s_watchdog;
    }
    void arm(std::chrono::seconds within)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        deadline_ = std::chrono::steady_clock::now() + within;
        changed_.notify_one();
    }
    void disarm()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        deadline_.reset();
    }

private:
    session_watchdog()
    {
        std::thread([this] { run(); }).detach();
    }
    void run()
    {
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            if (!deadline_) {
                changed_.wait(hold);
                continue;
            }
            const auto deadline = *deadline_;
            if (changed_.wait_until(hold, deadline) != std::cv_status::timeout || deadline_ != deadline) {
                continue;  // disarmed or armed anew meanwhile
            }
            deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            s_rebuild_requested = true;
            hold.unlock();
            my_zlog_warn("MQTT会话%d秒内未建立，重建会话", k_mqtt_session_up_timeout_s);
            mqtt_disconnect();
            hold.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Asked from inside the network loop: the loop ends and the pass rebuilds the client.
void request_rebuild(struct mosquitto *client)
{
    s_rebuild_requested = true;
    mosquitto_disconnect(client);
}

void set_shared_client(struct mosquitto *client)
{
    std::lock_guard<std::mutex> hold(s_mosq_guard);
    mosq = client;
}

struct free_deleter {
    void operator()(char *text) const { std::free(text); }
};

// Copies, parses and dispatches one payload. Nothing may escape into the library.
void handle_payload(const struct mosquitto_message *message) noexcept
{
    try {
        const std::size_t len = static_cast<std::size_t>(message->payloadlen);
        std::unique_ptr<char, free_deleter> copy(static_cast<char *>(std::malloc(len + 1)));
        if (!copy) {
            return;
        }
        std::memcpy(copy.get(), message->payload, len);
        copy.get()[len] = '\0';

        json_ptr root(cJSON_Parse(copy.get()));
        if (!root) {
            return;  // not JSON: dropped without a word
        }
        const mqtt_message_handler_t handler = s_message_handler.load();
        if (handler != nullptr && handler(root.get(), message->topic) == 0) {
            my_zlog_debug("进入设备接收mqtt");
        }
    } catch (...) {
        // a handler that ran out of memory loses this one message, nothing more
    }
}

}  // namespace

void mqtt_set_message_handler(mqtt_message_handler_t handler)
{
    s_message_handler.store(handler);
}

int mqtt_init(void)
{
    mosquitto_lib_init();
    struct mosquitto *client = mosquitto_new(mqtt_session_client_id(), true, nullptr);
    if (client == nullptr) {
        my_zlog_fatal("Failed to create Mosquitto client");
        return -1;
    }
    // The heartbeat and the audio thread publish while this thread sits in the
    // network loop: with this the library hands their packets to the loop
    // instead of writing to the socket from two threads at once.
    mosquitto_threaded_set(client, true);
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    set_shared_client(client);
    return 0;
}

int mqtt_create(struct mosquitto *client)
{
    service_busy_scope busy;  // name lookup and connect block this thread
    mosquitto_reconnect_delay_set(client, k_mqtt_reconnect_delay_s, k_mqtt_reconnect_delay_max_s, true);
    mosquitto_connect_callback_set(client, on_connect);
    mosquitto_disconnect_callback_set(client, on_disconnect);
    mosquitto_disconnect_v5_callback_set(client, on_disconnect_v5);
    mosquitto_subscribe_callback_set(client, on_subscribe);
    mosquitto_message_callback_set(client, on_message);
    mqtt_session_attempt_begin();
    int rc = mqtt_session_options_set(client);
    if (rc != MOSQ_ERR_SUCCESS) {
        return rc;
    }
    // The library talks to the broker through the guard, which keeps packets it
    // cannot read safely from it (mqtt_guard.h); the guard's connection to the
    // broker is made here, so that its failures are the connect's. The library
    // keeps its own copy of the properties for every reconnection.
    const mqtt_property_ptr properties = mqtt_connect_properties();
    rc = mqtt_guard_open(g_settings.mqtt_host, g_settings.mqtt_port);
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_connect_bind_v5(client, k_mqtt_guard_host, mqtt_guard_port(), k_mqtt_keepalive_s, nullptr,
                                       properties.get());
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        my_zlog_warn("Failed to connect to broker: %s", mosquitto_strerror(rc));
        mqtt_session_report_failure(rc);
        return rc;
    }
    return rc;
}

int mqtt_cycle(struct mosquitto *client)
{
    int rc = mosquitto_loop_forever(client, -1, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
        my_zlog_warn("mqtt loop error: %s", mosquitto_strerror(rc));
        mqtt_session_report_failure(rc);  // the handshake happens here, after the connect
    }
    return rc;
}

void mqtt_clean(struct mosquitto *client)
{
    mosquitto_destroy(client);
    mosquitto_lib_cleanup();
    my_zlog_notice("清理成功");
}

void mqtt_destroy_client(void)
{
    struct mosquitto *client = nullptr;
    {
        std::lock_guard<std::mutex> hold(s_mosq_guard);
        client = mosq;
        mosq = nullptr;
    }
    mqtt_clean(client);
}

void mqtt_reconnect_cycle(void)
{
    // Only this thread writes `mosq`, so it reads it without the guard.
    if (mosq == nullptr) {
        mqtt_init();
        if (mosq == nullptr) {
            mqtt_clean(nullptr);
            my_zlog_error("Failed to create mosquitto client");
            delay_s(k_mqtt_retry_pause_s);
            return;
        }
    }

    // The result is stored before the client can be destroyed, so the heartbeat
    // sees the failure first.
    s_rebuild_requested = false;
    session_watchdog::instance().arm(std::chrono::seconds(k_mqtt_session_up_timeout_s));
    int rc = mqtt_create(mosq);
    g_mqtt_grc = rc;
    if (rc != MOSQ_ERR_SUCCESS) {
        session_watchdog::instance().disarm();
        my_zlog_warn("mqtt fail ...");
        mqtt_destroy_client();
        delay_s(k_mqtt_retry_pause_s);
        return;
    }

    rc = mqtt_cycle(mosq);
    session_watchdog::instance().disarm();
    // Thrown off for another client with this id: connecting again at once would
    // throw that one off in turn, and two vehicles would take turns several times
    // a second; the longest pause below keeps it to one turn in that time.
    const bool id_conflict = mqtt_session_take_id_conflict();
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
        delay_s(id_conflict ? static_cast<int>(k_mqtt_reconnect_delay_max_s) : k_mqtt_retry_pause_s);
    }
}

int mqtt_disconnect(void)
{
    std::lock_guard<std::mutex> hold(s_mosq_guard);
    if (mosq == nullptr) {
        return MOSQ_ERR_INVAL;
    }
    return mosquitto_disconnect(mosq);
}

void on_connect(struct mosquitto *client, void *, int rc)
{
    if (rc != 0) {
        mqtt_session_check_connack(rc);
        std::fprintf(stderr, "Connection failed with code %d\n", rc);
        my_zlog_fatal("Connection failed");
        return;
    }
    session_watchdog::instance().disarm();
    my_zlog_debug("Connected to broker");
    service_session_connected();
    // A topic the library or the broker refuses would leave the vehicle deaf
    // without a word: it is logged and the session is built again.
    for (const char *topic : {mqtt_topic_app2dev_number(), mqtt_topic_ser2dev_number()}) {
        const int sub_rc = mosquitto_subscribe(client, nullptr, topic, 0);
        if (sub_rc != MOSQ_ERR_SUCCESS) {
            my_zlog_error("订阅失败: %s (%s)", topic, mosquitto_strerror(sub_rc));
            request_rebuild(client);
            return;
        }
    }
}

void on_disconnect(struct mosquitto *, void *, int rc)
{
    // A lost connection is taken up again by the library after its reconnect
    // delay: that attempt too must bring the session up in time.
    if (rc != 0) {
        session_watchdog::instance().arm(
            std::chrono::seconds(k_mqtt_reconnect_delay_max_s + k_mqtt_session_up_timeout_s));
    }
}

void on_subscribe(struct mosquitto *client, void *userdata, int mid, int qos_count, const int *granted_qos)
{
    for (int i = 0; i < qos_count; ++i) {
        // 0x80 and above: the broker refused that subscription
        if (granted_qos[i] >= 0x80) {
            my_zlog_error("代理拒绝了订阅，原因码 %d", granted_qos[i]);
            request_rebuild(client);
            return;
        }
    }
    service_on_subscribe(client, userdata, mid, qos_count, granted_qos);
}

namespace {

// Asks the kernel to acknowledge what arrives on the session's socket at once
// instead of holding the acknowledgement back for up to 40 ms: a broker that
// holds small packets until the last is acknowledged (Nagle's algorithm) would
// otherwise hold the next command that long. The kernel falls back to delayed
// acknowledgements by itself, so this is repeated after every message.
void ack_at_once(struct mosquitto *client)
{
#ifdef TCP_QUICKACK
    const int fd = client != nullptr ? mosquitto_socket(client) : -1;
    if (fd >= 0) {
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }
#else
    (void)client;
#endif
}

}  // namespace

void on_message(struct mosquitto *client, void *, const struct mosquitto_message *message)
{
    // after the message's own effects, which come first
    struct ack_on_return {
        struct mosquitto *client;
        ~ack_on_return() { ack_at_once(client); }
    } ack{client};
    if (message == nullptr || message->payload == nullptr || message->payloadlen <= 0) {
        return;
    }
    // A retained message is a stale one replayed on subscription: a retained
    // reboot or id change would repeat on every start, a retained drive command
    // would move the vehicle after every reconnection.
    if (message->retain || mqtt_payload_refused(message)) {
        return;
    }
    service_busy_scope busy;
    handle_payload(message);
    mqtt_payload_released(message->payloadlen);
}

int mqtt_publish(const char *topic, const void *payload, int len)
{
    std::lock_guard<std::mutex> hold(s_mosq_guard);
    if (mosq == nullptr) {
        return MOSQ_ERR_INVAL;
    }
    return mosquitto_publish(mosq, nullptr, topic, len, payload, 0, false);
}

int mqtt_publish(const char *topic, const char *text)
{
    if (text == nullptr) {
        return MOSQ_ERR_INVAL;
    }
    return mqtt_publish(topic, text, static_cast<int>(std::strlen(text)));
}
