/*
 * Resolves the broker login from g_settings and the device id, and sorts the broker's reason codes
 * into those that need an error line and those passed over in silence. Setting the credentials and
 * reporting their refusal both go through the same user-name lookup, so the log follows the
 * settings in force at that moment. A session take-over is kept in one atomic flag, which the
 * disconnect callback raises and the reader clears as it takes it.
 */
#include "mqtt/mqtt_session_options.h"

#include <arpa/inet.h>
#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_log_limit.h"

namespace {

std::atomic<bool> s_id_conflict{false};

// localhost, 127.0.0.0/8 or ::1 (bracketed or not): a broker on this machine.
bool host_is_loopback(std::string_view host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host == "localhost") {
        return true;
    }
    // inet_pton needs a terminated string, and the view may end inside a longer one: "[::1]" has
    // been cut to "::1" with the bracket still behind it.
    const std::string text(host);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

const char *mqtt_session_client_id(void)
{
    const char *id = mqtt_topic_pure_number();
    // An empty id is reported as null too, so callers have one case to test.
    return (id != nullptr && *id != '\0') ? id : nullptr;
}

std::string mqtt_session_username(void)
{
    if (g_settings.mqtt_username == k_username_is_device_id) {
        const char *id = mqtt_session_client_id();
        // A std::string must not be built from null, so a missing id becomes an empty user name.
        return id != nullptr ? id : "";
    }
    return g_settings.mqtt_username;
}

int mqtt_session_options_set(struct mosquitto *client)
{
    const std::string username = mqtt_session_username();
    int rc = mosquitto_username_pw_set(client, username.c_str(), g_settings.mqtt_password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
        my_zlog_error("用户名 %s 未被接受: %s", log_text_cut(username.c_str(), k_log_value_bytes).c_str(),
                      mosquitto_strerror(rc));
    }
    return rc;
}

void mqtt_session_warn_plain_transport(void)
{
    std::vector<mqtt_broker_t> brokers;
    mqtt_brokers_parse(g_settings.mqtt_host, g_settings.mqtt_port, &brokers);
    // One broker elsewhere is enough to make this false; an empty list makes it true, and no
    // warning follows.
    const bool all_loopback = std::all_of(brokers.begin(), brokers.end(),
                                          [](const mqtt_broker_t &b) { return host_is_loopback(b.host); });
    if (!g_settings.mqtt_tls && !all_loopback) {
        my_zlog_warn("与代理 %s 的连接未加密（CAR_MQTT_TLS=off）：命令和密码以明文传输",
                     g_settings.mqtt_host.c_str());
    }
}

void mqtt_session_check_connack(int reason_code) noexcept
{
    if (reason_code != k_mqtt_rc_bad_username_or_password && reason_code != k_mqtt_rc_not_authorized) {
        return;
    }
    // The strings built here can throw, and an exception leaving a noexcept function would end the
    // process.
    try {
        // once a minute for each reason and user name: the broker refuses every attempt alike
        static mqtt_log_limit s_limit(k_refusal_log_period_ms);
        const std::string user = log_text_cut(mqtt_session_username().c_str(), k_log_value_bytes);
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        int held_back = 0;
        // The key joins code and name, as in "134 name" for 0x86, so a different reason or user is
        // limited separately.
        if (!s_limit.due(std::to_string(reason_code) + " " + user,
                         std::chrono::duration_cast<std::chrono::milliseconds>(now).count(), &held_back)) {
            return;
        }
        if (held_back == 0) {
            my_zlog_error("代理拒绝了用户名 %s 的登录（原因码 0x%02X）", user.c_str(), reason_code);
        } else {
            my_zlog_error("代理拒绝了用户名 %s 的登录（原因码 0x%02X），此前一分钟内另有 %d 次", user.c_str(),
                          reason_code, held_back);
        }
    } catch (...) {
        // no memory for the name: the fatal line of the refusal still follows
    }
}

void on_disconnect_v5(struct mosquitto *, void *, int reason_code, const struct mqtt5__property *)
{
    if (reason_code != k_mqtt_rc_session_taken_over) {
        return;
    }
    s_id_conflict = true;
    const char *id = mqtt_session_client_id();
    my_zlog_error("另一个客户端以同一设备号 %s 登录，代理断开了本会话：两台车共用一个设备号", id ? id : "");
}

bool mqtt_session_take_id_conflict(void)
{
    // Reading and clearing are one atomic step, so a conflict raised meanwhile is either returned
    // now or kept for the next call.
    return s_id_conflict.exchange(false);
}
