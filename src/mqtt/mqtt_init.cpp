#include "mqtt/mqtt_init.h"

#include <cjson/cJSON.h>
#include <mosquitto.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/delay.h"
#include "core/service_notify.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_reply.h"

struct mosquitto *mosq = nullptr;

namespace {

// Held for the whole of every publish and for every change of `mosq`: the client
// is taken out of `mosq` under it before it is destroyed, so no publish can still
// be using it then.
std::mutex s_mosq_guard;

std::atomic<mqtt_message_handler_t> s_message_handler{nullptr};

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
        if (handler != nullptr && handler(root.get()) == 0) {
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
    struct mosquitto *client = mosquitto_new(nullptr, true, nullptr);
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
    mosquitto_message_callback_set(client, on_message);
    mosquitto_subscribe_callback_set(client, service_on_subscribe);
    mosquitto_username_pw_set(client, g_settings.mqtt_username.c_str(), g_settings.mqtt_password.c_str());
    int rc = mosquitto_connect(client, g_settings.mqtt_host.c_str(), g_settings.mqtt_port, k_mqtt_keepalive_s);
    if (rc != MOSQ_ERR_SUCCESS) {
        my_zlog_warn("Failed to connect to broker: %s", mosquitto_strerror(rc));
    }
    return rc;
}

int mqtt_cycle(struct mosquitto *client)
{
    int rc = mosquitto_loop_forever(client, -1, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
        my_zlog_warn("mqtt loop error: %s", mosquitto_strerror(rc));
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
    int rc = mqtt_create(mosq);
    g_mqtt_grc = rc;
    if (rc != MOSQ_ERR_SUCCESS) {
        my_zlog_warn("mqtt fail ...");
        mqtt_destroy_client();
        delay_s(k_mqtt_retry_pause_s);
        return;
    }

    rc = mqtt_cycle(mosq);
    g_mqtt_grc = rc;
    if (rc != MOSQ_ERR_SUCCESS) {
        my_zlog_warn("mqtt fail ...");
        mqtt_destroy_client();
    }
    my_zlog_warn("mqtt disconnected ...");
    if (rc != MOSQ_ERR_SUCCESS) {
        delay_s(k_mqtt_retry_pause_s);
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
        std::fprintf(stderr, "Connection failed with code %d\n", rc);
        my_zlog_fatal("Connection failed");
        return;
    }
    my_zlog_debug("Connected to broker");
    service_session_connected();
    mosquitto_subscribe(client, nullptr, mqtt_topic_app2dev_number(), 0);
    mosquitto_subscribe(client, nullptr, mqtt_topic_ser2dev_number(), 0);
}

void on_message(struct mosquitto *, void *, const struct mosquitto_message *message)
{
    if (message == nullptr || message->payload == nullptr || message->payloadlen <= 0) {
        return;
    }
    // A retained message is a stale one replayed on subscription: a retained
    // reboot or id change would repeat on every start, a retained drive command
    // would move the vehicle after every reconnection.
    if (message->retain) {
        return;
    }
    service_busy_scope busy;
    handle_payload(message);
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
