#include "mqtt/mqtt_beat.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>

#include "control/device_init.h"
#include "control/model_traits.h"
#include "core/shared_state.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_init.h"
#include "mqtt/mqtt_reply.h"
#include "sensors/INA226.h"
#include "sensors/ads1115.h"
#include "sensors/ip_reader.h"
#include "sensors/temperature.h"
#include "sensors/warn.h"
#include "update/update_vehicle.h"

namespace {

constexpr int k_heartbeat_message_type = 1;

// ADS1115 channels of the board.
constexpr int k_adc_battery_channel = 0;  // battery side of the shunt, through the divider
constexpr int k_adc_load_channel = 1;     // load side of the shunt, through the divider
constexpr int k_adc_angle_channel = 2;    // turret potentiometer, 0 to 5 V

// The battery reaches the converter through a divider of 2 in 5: volts on the
// pin x 5 / 2. The shunt between channels 0 and 1 is 0.01 ohm, so amperes =
// volts across it x 100.
constexpr float k_divider_total = 5.0f;
constexpr float k_divider_lower = 2.0f;
constexpr float k_shunt_siemens = 100.0f;

// 0 to 5 V on the turret sensor is 0 to 360 degrees.
constexpr float k_angle_full_volts = 5.0f;
constexpr float k_angle_full_degrees = 360.0f;

// An angle message goes to the log once the count is above this: every 200th.
constexpr int k_angle_log_after = 199;

constexpr const char *k_angle_topic_prefix = "dev_rtinfo/";
constexpr int k_angle_topic_len = 11 + k_device_id_len + 1;

// The battery's voltage and current: INA226, or the ADS1115 when the INA226
// reads nothing useful. Single precision throughout, as the chips deliver it.
void read_battery(float &volts, float &amperes)
{
    volts = ina226_readbusvoltage();
    amperes = ina226_readcurrent();
    my_zlog_debug("%.2f", static_cast<double>(volts));
    if (volts <= k_ina226_absent_volts) {
        volts = ads1115_read_channel(k_adc_battery_channel) * k_divider_total / k_divider_lower;
        const float load_volts = ads1115_read_channel(k_adc_load_channel) * k_divider_total / k_divider_lower;
        my_zlog_debug("%.2f", static_cast<double>(volts));
        amperes = (load_volts - volts) * k_shunt_siemens;
    }
}

}  // namespace

void mqtt_beat_wirte(void)
{
    if (g_heartbeat_count > k_heartbeat_after_ticks) {
        heartbeat_send();
        g_heartbeat_count = 0;
    }
    if (model_traits_of(g_device_type).turret_angle) {
        angle_mqtt_send();
    }
}

void heartbeat_send(void)
{
    float volts = 0.0f;
    float amperes = 0.0f;
    read_battery(volts, amperes);

    char volts_text[32];
    char amperes_text[32];
    std::snprintf(volts_text, sizeof volts_text, "%.2f", static_cast<double>(volts));
    std::snprintf(amperes_text, sizeof amperes_text, "%.2f", static_cast<double>(amperes));

    if (g_devcontrol_exit_count > k_alarm_idle_count) {
        alarm_control(volts);
    }

    const char *version = program_version();
    if (heat_tem() != 0) {
        my_zlog_debug("获取cpu温度失败");
    }
    ipaddr_obtain();

    const json_ptr reply = make_reply(k_heartbeat_message_type);
    cJSON *body = reply_body(reply.get());
    cJSON_AddStringToObject(body, "ip", g_ip_address);
    cJSON_AddStringToObject(body, "ID", mqtt_topic_app2dev_number());
    cJSON_AddStringToObject(body, "V", volts_text);
    cJSON_AddStringToObject(body, "I", amperes_text);
    cJSON_AddStringToObject(body, "Tem", g_temperature);
    if (version != nullptr) {
        cJSON_AddStringToObject(body, "version", version);
    }
    // the same text on both topics, logged once
    mqtt_publish_json(mqtt_topic_dev2app_number(), reply.get());
    mqtt_publish_json(mqtt_topic_pure_number(), reply.get(), k_json_quiet);
    update_heartbeat_sent();
}

void angle_mqtt_send(void)
{
    static int angle_i = 0;

    const float volts = ads1115_read_channel(k_adc_angle_channel);
    // Also drops the error value -1.0 and a reading that is not a number.
    if (!(volts > 0.0f)) {
        return;
    }
    const float degrees = volts * k_angle_full_degrees / k_angle_full_volts;
    const float centidegrees = degrees * 100.0f;
    const double angle = std::round(static_cast<double>(centidegrees)) / 100.0;

    json_ptr root(cJSON_CreateObject());
    if (!root) {
        return;
    }
    cJSON_AddStringToObject(root.get(), "type", "tank_angle");
    cJSON_AddNumberToObject(root.get(), "angle", angle);
    const json_text_ptr text = json_print(root.get());
    if (!text) {
        return;
    }

    ++angle_i;
    if (angle_i > k_angle_log_after) {
        my_zlog_debug("%s", text.get());
        angle_i = 0;
    }

    char topic[k_angle_topic_len];
    std::snprintf(topic, sizeof topic, "%s%s", k_angle_topic_prefix, mqtt_topic_pure_number());
    mqtt_publish(topic, text.get());
}
