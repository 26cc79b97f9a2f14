/*
 * Builds the vehicle's state topic and JSON record and hands both to libmosquitto, either as the
 * connection's will or as an ordinary publish. Both routes use the same two builders, so the will
 * replaces the same retained message that a publish writes. Nothing is kept between calls.
 */
#include "mqtt/mqtt_availability.h"

#include <cjson/cJSON.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstdio>
#include <memory>

#include "control/device_init.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_reply.h"

namespace {

struct property_list {
    mosquitto_property *head = nullptr;
    // Frees the list on every path where the will was not taken, including a failed add.
    ~property_list() { mosquitto_property_free_all(&head); }
};

// The printed text comes from cJSON's allocator, so it goes back through cJSON_free, not delete.
struct text_deleter {
    void operator()(char *text) const { cJSON_free(text); }
};

}  // namespace

std::string mqtt_state_topic(void)
{
    return std::string(k_state_topic_prefix) + mqtt_topic_pure_number();
}

std::string mqtt_state_record(const char *state, long long since_s)
{
    char model[8];
    // The remainder keeps the number within four digits, so it fits the buffer; 202 becomes
    // "0202".
    std::snprintf(model, sizeof model, "%04d", static_cast<int>(g_device_type) % 10000);
    const json_ptr record(cJSON_CreateObject());
    if (!record) {
        return {};
    }
    cJSON_AddStringToObject(record.get(), "state", state);
    cJSON_AddStringToObject(record.get(), "id", mqtt_topic_pure_number());
    cJSON_AddStringToObject(record.get(), "model", model);
    cJSON_AddStringToObject(record.get(), "version", program_version_text().c_str());
    cJSON_AddNumberToObject(record.get(), "since", static_cast<double>(since_s));
    const std::unique_ptr<char, text_deleter> text(cJSON_PrintUnformatted(record.get()));
    // Empty when printing fails, as when the object cannot be created.
    return text ? std::string(text.get()) : std::string();
}

int mqtt_state_will_set(struct mosquitto *client, long long since_s)
{
    const std::string topic = mqtt_state_topic();
    const std::string lost = mqtt_state_record(k_state_lost, since_s);
    property_list props;
    int rc = mosquitto_property_add_int32(&props.head, MQTT_PROP_WILL_DELAY_INTERVAL, k_mqtt_will_delay_s);
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_will_set_v5(client, topic.c_str(), static_cast<int>(lost.size()), lost.data(), k_state_qos,
                                   true, props.head);
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        props.head = nullptr;  // the library owns the list once the will is taken
    } else {
        my_zlog_error("遗嘱设置失败: %s", mosquitto_strerror(rc));
    }
    return rc;
}

int mqtt_state_publish(struct mosquitto *client, const char *state, long long since_s, int *mid)
{
    const std::string topic = mqtt_state_topic();
    const std::string record = mqtt_state_record(state, since_s);
    // Success means the library accepted the message; the broker's acknowledgement comes later and
    // is matched by mid.
    return mosquitto_publish(client, mid, topic.c_str(), static_cast<int>(record.size()), record.data(), k_state_qos,
                             true);
}
