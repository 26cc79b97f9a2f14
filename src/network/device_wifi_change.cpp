// The Wi-Fi change command (2004) and the start-up check that settles a change
// after the reboot it often ends in; both answer with the 3004 status reply.
//
// Every change is guarded: the network being left is written to the saved-network
// file first, so that a device which lands on a network without internet can be
// brought back (to that network or to the default one) at the next start.
#include "network/device_wifi_change.h"

#include <cjson/cJSON.h>

#include <string>

#include "core/child_process.h"
#include "core/delay.h"
#include "core/settings.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_init.h"
#include "mqtt/mqtt_reply.h"
#include "network/wifi_conf.h"
#include "network/wifi_manager.h"

std::mutex g_wifi_mutex;

namespace {

constexpr int k_message_type_change_reply = 3004;

bool is_default_ssid(const char *ssid) { return g_settings.default_wifi_ssid == ssid; }

bool internet_reachable() { return can_access_internet() == 0; }

int switch_to_default(void)
{
    return change_wifi_connect(g_settings.default_wifi_ssid.c_str(), g_settings.default_wifi_password.c_str());
}

// The steps after the reboot run on until the system stops the process.
void reboot_and_log(void)
{
    reboot_device();
    my_zlog_debug("重启成功");
}

// The network that was active before the last switch loses its profile, so that
// NetworkManager does not join it again on its own.
void forget_previous_network(void)
{
    delete_wifi_by_ssid(current_ssid);
    my_zlog_debug("ssid:%s", current_ssid);
}

void save_active_network(void)
{
    if (check_or_create_wifi_conf() == 0) {
        my_zlog_debug("文件已创建");
    }
    if (write_wifi_conf() == 0) {
        my_zlog_debug("写入成功");
    }
}

// A: no change pending.
void check_without_saved_network(void)
{
    if (!internet_reachable()) {
        get_current_wifi();
        if (is_default_ssid(current_ssid)) {
            my_zlog_debug("没有更改WiFi");
            return;
        }
        check_or_create_wifi_conf();
        write_wifi_conf();
        switch_to_default();
        delete_wifi_by_ssid(current_ssid);  // the network left behind
    }
    // after the move above current_ssid names the network left, so normally nothing is sent then
    if (is_default_ssid(current_ssid)) {
        wifichange_sendmqtt(k_wifi_status_default);
    }
}

// B: the device is not on the saved network.
void check_after_change(void)
{
    get_current_wifi();
    if (!is_default_ssid(current_ssid)) {
        if (internet_reachable()) {
            wifichange_sendmqtt(k_wifi_status_changed);
            my_zlog_debug("wifi更改成功");
            delete_wifi_conf();
        } else {
            if (switch_to_default() == 0) {
                delete_wifi_conf();
            }
            my_zlog_debug("WiFi无网切回");
            g_sleep_s(k_wifi_fallback_settle_s);
        }
        return;
    }
    // On the default network with a change pending: try the saved network again.
    extract_wifi_file();
    if (change_wifi_connect(wifi_Last_ssid, wifi_Last_password) != 0) {
        switch_to_default();
        my_zlog_debug("说明不止一次更换wifi过");
        return;
    }
    g_sleep_s(k_wifi_settle_s);
    if (internet_reachable()) {
        delete_wifi_by_ssid(current_ssid);  // the default network, active before the switch
        delete_wifi_conf();
        my_zlog_debug("成功回朔到上次WiFi");
    } else {
        switch_to_default();
        my_zlog_debug("成功回朔到上次WiFi但没网回到默认wifi");
    }
}

// C: the device is still on the saved network: the change did not take.
void check_change_not_taken(void)
{
    if (internet_reachable()) {
        wifichange_sendmqtt(k_wifi_status_kept_old);
        my_zlog_debug("wifi更改失败，继续使用原WiFi，可使用查询指令查询");
        delete_wifi_conf();
    } else {
        wifichange_sendmqtt(k_wifi_status_old_offline);
        my_zlog_debug("在WiFi更改失败情况下使用默认连接lurno");
        delete_wifi_conf();
        connect_wifi_lurno();
    }
}

}  // namespace

void wifichange_sendmqtt(int status)
{
    get_current_wifi();
    const json_ptr reply = make_reply(k_message_type_change_reply);
    cJSON *body = reply_body(reply.get());
    cJSON_AddNumberToObject(body, "wifi_status", status);
    cJSON_AddStringToObject(body, "wifi_ssid", current_ssid);
    // not checked: a reply made while the session is down is lost
    mqtt_publish_json(mqtt_topic_pure_number(), reply.get());
}

void connect_wifi_lurno(void)
{
    save_active_network();
    switch_to_default();
    g_sleep_s(k_wifi_settle_s);
    if (internet_reachable()) {
        reboot_and_log();
    }
}

int wifi_change_sendmqtt_init(void)
{
    std::lock_guard<std::mutex> hold(g_wifi_mutex);
    switch (compare_ssid_with_file()) {
    case -1:
        check_without_saved_network();
        break;
    case 1:
        check_after_change();
        break;
    default:
        check_change_not_taken();
        break;
    }
    return 0;
}

void wifi_change_recmqtt(cJSON *body)
{
    const cJSON *ssid_item = cJSON_GetObjectItem(body, "wifi_ssid");
    const cJSON *password_item = cJSON_GetObjectItem(body, "wifi_password");
    if (!cJSON_IsString(ssid_item) || !cJSON_IsString(password_item) || ssid_item->valuestring == nullptr ||
        password_item->valuestring == nullptr) {
        return;
    }
    const std::string ssid = ssid_item->valuestring;
    const std::string password = password_item->valuestring;

    std::lock_guard<std::mutex> hold(g_wifi_mutex);
    save_active_network();
    const int rc = change_wifi_connect(ssid.c_str(), password.c_str());
    // from here on current_ssid names the previous network
    g_sleep_s(k_wifi_settle_s);

    if (is_default_ssid(ssid.c_str())) {
        forget_previous_network();
        delete_wifi_conf();
        reboot_and_log();
    }
    if (rc == k_wifi_connected) {
        if (internet_reachable()) {
            // the saved file stays: the check after the reboot reports status 1
            forget_previous_network();
            reboot_and_log();
        } else {
            delete_wifi_conf();
            // this switch refreshes current_ssid to the network just joined
            if (switch_to_default() == 0) {
                delete_wifi_by_ssid(current_ssid);
            }
            my_zlog_debug("无网切回默认WiFi");
            g_sleep_s(k_wifi_settle_s);
            wifichange_sendmqtt(k_wifi_status_no_internet);
        }
        return;
    }
    switch (rc) {
    case k_wifi_not_started:
        wifichange_sendmqtt(k_wifi_status_not_started);
        break;
    case k_wifi_no_such_ssid:
        wifichange_sendmqtt(k_wifi_status_no_ssid);
        break;
    case k_wifi_bad_password:
        wifichange_sendmqtt(k_wifi_status_bad_password);
        break;
    default:
        wifichange_sendmqtt(k_wifi_status_failed);
        reboot_and_log();
        break;
    }
}
