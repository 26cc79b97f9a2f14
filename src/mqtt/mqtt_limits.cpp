#include "mqtt/mqtt_limits.h"

#include <malloc.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <array>
#include <chrono>
#include <mutex>
#include <string>

#include "modules/logger/mylog.h"

namespace {

using steady = std::chrono::steady_clock;

// When a refused payload was last reported, for a few topics. A broker can send
// on any topic it likes, so the table is fixed: a topic that finds every place
// taken by one reported within the minute is not reported, which keeps the
// promise of one warning a minute for each topic.
class refusal_reports {
public:
    // True when a refusal on the topic is to be reported now.
    bool due(const char *topic)
    {
        const auto now = steady::now();
        const auto interval = std::chrono::seconds(k_mqtt_refused_warn_interval_s);
        std::lock_guard<std::mutex> hold(mutex_);
        entry *free_place = nullptr;
        for (entry &e : entries_) {
            if (e.used && e.topic == topic) {
                if (now - e.reported < interval) {
                    return false;
                }
                e.reported = now;
                return true;
            }
            if (free_place == nullptr && (!e.used || now - e.reported >= interval)) {
                free_place = &e;
            }
        }
        if (free_place == nullptr) {
            return false;
        }
        *free_place = entry{true, topic, now};
        return true;
    }

private:
    struct entry {
        bool used = false;
        std::string topic;
        steady::time_point reported;
    };
    std::mutex mutex_;
    std::array<entry, 4> entries_;
};

refusal_reports s_refusals;

}  // namespace

void mqtt_property_deleter::operator()(mqtt5__property *list) const
{
    mosquitto_property_free_all(&list);
}

mqtt_property_ptr mqtt_connect_properties(void)
{
    mosquitto_property *list = nullptr;
    if (mosquitto_property_add_int32(&list, MQTT_PROP_MAXIMUM_PACKET_SIZE, k_mqtt_max_packet_bytes) !=
        MOSQ_ERR_SUCCESS) {
        mosquitto_property_free_all(&list);
        return nullptr;
    }
    return mqtt_property_ptr(list);
}

bool mqtt_payload_refused(const struct mosquitto_message *message)
{
    if (message->payloadlen <= k_mqtt_max_payload_bytes) {
        return false;
    }
    const char *topic = message->topic != nullptr ? message->topic : "";
    if (s_refusals.due(topic)) {
        // the topic as the broker sent it, cut short: it is not ours to trust
        my_zlog_warn("收到过大的消息，已丢弃: %.128s (%d字节，上限%d字节)", topic, message->payloadlen,
                     k_mqtt_max_payload_bytes);
    }
    return true;
}

void mqtt_payload_released(int payload_bytes)
{
    if (payload_bytes >= k_mqtt_trim_after_payload_bytes) {
        malloc_trim(0);
    }
}
