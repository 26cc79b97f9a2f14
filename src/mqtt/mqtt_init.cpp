#include "mqtt/mqtt_init.h"

#include <cjson/cJSON.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/service_notify.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_limits.h"
#include "mqtt/mqtt_reply.h"
#include "mqtt/mqtt_session_loop.h"
#include "mqtt/mqtt_session_options.h"
#include "update/update_vehicle.h"

struct mosquitto *mosq = nullptr;

namespace {

// Held for the whole of every publish and for every change of `mosq`: the client
// is taken out of `mosq` under it before it is destroyed, so no publish can still
// be using it then.
std::mutex s_mosq_guard;

std::atomic<mqtt_message_handler_t> s_message_handler{nullptr};

// Asked from inside the network loop: the loop ends and the pass rebuilds the client.
void request_rebuild(struct mosquitto *client)
{
    mqtt_session_rebuild(client);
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
    // A reply or a heartbeat leaves at once, not held for the broker's last
    // acknowledgement.
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    set_shared_client(client);
    return 0;
}

int mqtt_create(struct mosquitto *client)
{
    service_busy_scope busy;  // name lookup and connect block this thread
    mosquitto_connect_callback_set(client, on_connect);
    mosquitto_disconnect_callback_set(client, on_disconnect);
    mqtt_session_callbacks_set(client);
    mosquitto_subscribe_callback_set(client, on_subscribe);
    mosquitto_message_callback_set(client, on_message);
    int rc = mqtt_session_options_set(client);
    if (rc != MOSQ_ERR_SUCCESS) {
        return rc;
    }
    rc = mqtt_session_connect(client);
    if (rc != MOSQ_ERR_SUCCESS) {
        mqtt_session_report_connect_failure(rc);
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

int mqtt_disconnect(void)
{
    mqtt_session_disconnect_asked();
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
    update_session_connected(client);
}

void on_disconnect(struct mosquitto *, void *, int rc)
{
    update_session_closed();
    mqtt_session_closed(rc);
}

void on_subscribe(struct mosquitto *client, void *userdata, int mid, int qos_count, const int *granted_qos)
{
    if (update_subscribed(mid, qos_count, granted_qos)) {
        return;
    }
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
    if (update_message(message)) {
        return;  // the desired version: retained and empty ones are its own
    }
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

int mqtt_with_client(const std::function<int(struct mosquitto *)> &fn)
{
    std::lock_guard<std::mutex> hold(s_mosq_guard);
    return mosq != nullptr ? fn(mosq) : MOSQ_ERR_INVAL;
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
