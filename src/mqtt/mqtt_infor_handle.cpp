#include "mqtt/mqtt_infor_handle.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "control/devcontrol_common.h"
#include "control/device_init.h"
#include "control/tank_common.h"
#include "core/child_process.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "identity/device_id_change.h"
#include "identity/device_identity.h"
#include "media/audioplay.h"
#include "media/browser_open.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_verify.h"
#include "network/device_wifi_change.h"
#include "network/wifi_manager.h"
#include "update/update_vehicle.h"

// Stays 0 until the first well-formed message; a malformed one leaves the previous type in place.
int32_t g_message_type = 0;

namespace {

void message_2002_change_name(cJSON *body) { device_mqttchange_name(body); }

void message_2006_answer(cJSON *body) { message2006_verify(body); }

// Reboot on command, waited for.
void message_2011_reboot(cJSON *) { reboot_device(); }

// The command members must all be there; their values are read by json_member_int32.
bool members_present(const cJSON *object, const char *const *names, int count)
{
    for (int i = 0; i < count; ++i) {
        // A JSON null counts as present here and later reads as 0; only an absent name fails.
        if (cJSON_GetObjectItem(object, names[i]) == nullptr) {
            return false;
        }
    }
    return true;
}

// Wraps modulo 256 instead of clamping: 300 gives 44, and -1 gives 255 by way of the unsigned
// cast.
std::uint8_t low_byte(int32_t value)
{
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) & 0xFFu);
}

// An absent member would read as 0, the same as a real 0, so callers run members_present first.
std::uint8_t member_byte(const cJSON *object, const char *name)
{
    return low_byte(json_member_int32(cJSON_GetObjectItem(object, name)));
}

// Reset of the idle-stop count, against the ticker that counts it up.
void restart_idle_count(void)
{
    pthread_mutex_lock(&g_exit_count_mutex);
    g_devcontrol_exit_count = 0;
    pthread_mutex_unlock(&g_exit_count_mutex);
}

}  // namespace

void message_2003_scan_wifi(cJSON *)
{
    scan_wifi_json();
}

void message_2012_refresh(cJSON *)
{
    refresh_cam();
}

void message_2_refresh(cJSON *) { refresh_cam(); }

const message_route message_routes[] = {
    {2, message_2_refresh, "进入刷新", false, judyverify_pass},
    {3, message_3, "进入pwm控制", false, judyverify_pass},
    {4, message_4, "进入引脚控制", false, judyverify_pass},
    {2001, audioplay_mqtt_receive, "进入音频播放"},
    {2002, message_2002_change_name, "进入修改设备号"},
    {2003, message_2003_scan_wifi, "进入查询WiFi"},
    {2004, wifi_change_recmqtt, "进入修改WiFi"},
    // The verdict lifts or imposes a refusal of every control command: an app
    // must not answer for the server on its own topic.
    {2006, message_2006_answer, "进入消息为2006验证", true},
    {2011, message_2011_reboot, "重启成功"},
    {2012, message_2012_refresh, "刷新成功"},
    {-1, nullptr, nullptr},
};

int32_t json_number_int32(const cJSON *number)
{
    const double value = number->valuedouble;
    // NaN fails both range tests below and would reach the cast, where converting it is undefined.
    if (std::isnan(value)) {
        return 0;
    }
    // The limits are tested before the cast because converting an out-of-range double is
    // undefined: 3e9 returns 2147483647 here, while 2.9 goes on and becomes 2.
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);  // cut toward zero
}

int32_t json_member_int32(const cJSON *item)
{
    // Text is not parsed: the string "5" gives 0.
    if (cJSON_IsNumber(item)) {
        return json_number_int32(item);
    }
    return cJSON_IsTrue(item) ? 1 : 0;
}

bool message_from_verifier(const char *topic)
{
    if (g_settings.verdict_any_topic) {
        return true;
    }
    return topic != nullptr && std::strcmp(topic, mqtt_topic_ser2dev_number()) == 0;
}

int device_message_receive(cJSON *root, const char *topic)
{
    cJSON *head = cJSON_GetObjectItem(root, "head");
    if (!cJSON_IsObject(head)) {
        return 3;
    }
    cJSON *type = cJSON_GetObjectItem(head, "message_type");
    if (!cJSON_IsNumber(type)) {
        return 3;
    }
    cJSON *body = cJSON_GetObjectItem(root, "body");
    if (!cJSON_IsObject(body)) {
        return 1;
    }

    g_message_type = json_number_int32(type);
    my_zlog_debug("message_type: %d", g_message_type);
    update_command_seen(g_message_type);

    // Only an accepted command holds the idle stop off: a refused token, an
    // unknown type or a verdict from the wrong topic leave the count running,
    // so no publisher can keep the outputs on without the driver's consent.
    for (const message_route *route = message_routes; route->type != -1; ++route) {
        if (route->type == g_message_type) {
            if (route->verifier_only && !message_from_verifier(topic)) {
                my_zlog_debug("消息类型%d只认验证服务的主题，来自%s的已丢弃", g_message_type,
                              topic != nullptr ? topic : "(无主题)");
                break;
            }
            if (route->gate == nullptr || route->gate(body)) {
                restart_idle_count();
                route->handler(body);
            }
            my_zlog_debug("%s", route->done_text);
            break;
        }
    }
    return 0;
}

void message_3(cJSON *body)
{
    static const char *const k_members[] = {"type", "mode", "val"};
    cJSON *pwm_ctrl = cJSON_GetObjectItem(body, "pwm_ctrl");
    // Both blocks must be in the body although only pwm_ctrl is read. Returning before the first
    // write keeps an incomplete command from changing part of g_valt.
    if (pwm_ctrl == nullptr || cJSON_GetObjectItem(body, "pin_setctrl") == nullptr ||
        !members_present(pwm_ctrl, k_members, 3)) {
        return;
    }
    g_valt.type = member_byte(pwm_ctrl, "type");
    g_valt.mode = member_byte(pwm_ctrl, "mode");
    g_valt.val = member_byte(pwm_ctrl, "val");
    my_zlog_debug("typeTemp:%d", g_valt.type);
    my_zlog_debug("modeTemp:%d", g_valt.mode);
    my_zlog_debug("valTemp:%d", g_valt.val);
    device_walk_control(g_device_type, &g_valt);
}

void message_4(cJSON *body)
{
    if (g_stop_requested) {
        return;  // the service is stopping: no output is switched on any more
    }
    static const char *const k_members[] = {"pin", "val"};
    cJSON *pin_setctrl = cJSON_GetObjectItem(body, "pin_setctrl");
    if (pin_setctrl == nullptr || cJSON_GetObjectItem(body, "pwm_ctrl") == nullptr ||
        !members_present(pin_setctrl, k_members, 2)) {
        return;
    }
    const std::uint8_t pin = member_byte(pin_setctrl, "pin");
    // The byte cut comes before the test against zero: 2 becomes 1, but 256 becomes 0.
    const std::uint8_t val = member_byte(pin_setctrl, "val") != 0 ? 1 : 0;
    g_valt.type = 0;
    // The pin number travels in mode, so a pin command replaces what the last drive command left
    // in g_valt.
    g_valt.mode = pin;
    g_valt.val = val;
    my_zlog_debug("pinTemp:%d", pin);
    my_zlog_debug("valTemp:%d", val);
    // Both writers get every pair; no choice by pin number is made here.
    pin_value(pin, val);
    pwm_value(pin, val);
    // every pin command, on every model: firing and its recoil on the tanks
    tank_shot_stop_control(g_device_type, pin, val);
}
