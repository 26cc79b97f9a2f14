// The active network, the scan answer, connecting, the internet test and profile
// deletion, all through nmcli and ping started with argument lists.
#include "network/wifi_manager.h"

#include <cjson/cJSON.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/child_process.h"
#include "core/settings.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_init.h"
#include "mqtt/mqtt_reply.h"
#include "network/device_wifi_change.h"
#include "network/wifi_process.h"

char current_ssid[k_wifi_ssid_size] = "";

namespace {

// Line buffers of the two nmcli reads: 255 and 99 bytes a line.
constexpr int k_active_line_size = 256;
constexpr int k_scan_line_size = 100;
// How much of a connect command's output is classified.
constexpr std::size_t k_connect_output_max = 511;
constexpr int k_internet_attempts = 4;
constexpr int k_message_type_scan_reply = 3003;

constexpr const char *k_scan_error = "{\"error\": \"无法执行扫描命令\"}";
constexpr const char *k_activated = "successfully activated";

// Copies at most size - 1 bytes and terminates.
void copy_bounded(char *dst, std::size_t size, const std::string &src)
{
    const std::size_t n = src.size() < size - 1 ? src.size() : size - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// fgets line without its line feed.
std::string_view chomp(const char *line)
{
    std::string_view text(line);
    const std::size_t lf = text.find('\n');
    return lf == std::string_view::npos ? text : text.substr(0, lf);
}

// The decimal number at the start of text, as atoi reads it; 0 without digits.
int leading_int(const std::string &text)
{
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

// The scan list, strongest first; -1 when nmcli could not be started.
int scan_list(wifi_info_t *list)
{
    child_process scan({"nmcli", "-t", "-f", "SSID,SIGNAL", "dev", "wifi", "list"}, child_output::capture);
    if (!scan.started() || scan.output() == nullptr) {
        my_zlog_error("%s", k_scan_error);
        return -1;
    }
    int count = 0;
    char line[k_scan_line_size];
    std::string ssid_field;
    std::string rest;
    while (std::fgets(line, sizeof line, scan.output()) != nullptr) {
        if (!nmcli_terse_split(chomp(line), &ssid_field, &rest) || ssid_field.empty() || rest.empty()) {
            continue;
        }
        char ssid[k_wifi_ssid_size];
        copy_bounded(ssid, sizeof ssid, ssid_field);
        const int signal = leading_int(rest);
        const int found = find_ssid(list, count, ssid);
        if (found >= 0) {
            if (signal > list[found].signal) {
                list[found].signal = signal;
            }
        } else if (count < k_wifi_scan_max) {
            std::memcpy(list[count].ssid, ssid, sizeof ssid);
            list[count].signal = signal;
            ++count;
        }
    }
    scan.wait();
    std::qsort(list, static_cast<std::size_t>(count), sizeof(wifi_info_t), cmp_signal_desc);
    return count;
}

// Output of "nmcli dev wifi connect ..." (standard error merged), at most 511
// bytes; false when nmcli could not be started.
bool run_connect(const std::vector<std::string> &argv, std::string *output)
{
    child_process child(argv, child_output::capture);
    if (!child.started()) {
        return false;
    }
    *output = child.read_at_most(k_connect_output_max);
    child.wait();
    return true;
}

}  // namespace

void get_current_wifi(void)
{
    child_process active({"nmcli", "-t", "-f", "ACTIVE,SSID", "dev", "wifi"}, child_output::capture);
    if (!active.started() || active.output() == nullptr) {
        my_zlog_error("%s", k_scan_error);
        return;
    }
    char line[k_active_line_size];
    std::string active_field;
    std::string ssid_field;
    while (std::fgets(line, sizeof line, active.output()) != nullptr) {
        if (!nmcli_terse_split(chomp(line), &active_field, &ssid_field)) {
            continue;
        }
        // the SSID is the last field: everything after the first separator
        const std::string ssid = nmcli_terse_unescape(ssid_field);
        if (active_field == "yes" && !ssid.empty()) {
            copy_bounded(current_ssid, sizeof current_ssid, ssid);
            break;
        }
    }
}

int find_ssid(const wifi_info_t *list, int count, const char *ssid)
{
    if (list == nullptr || ssid == nullptr) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(list[i].ssid, ssid) == 0) {
            return i;
        }
    }
    return -1;
}

int cmp_signal_desc(const void *a, const void *b)
{
    // held to the int range: a scan line may carry any number, and a wrapped
    // difference would turn the order around
    const long long diff = static_cast<long long>(static_cast<const wifi_info_t *>(b)->signal) -
                           static_cast<const wifi_info_t *>(a)->signal;
    return diff > INT_MAX ? INT_MAX : diff < INT_MIN ? INT_MIN : static_cast<int>(diff);
}

namespace {

// The 3003 reply, or null when nmcli could not be started or a part of the
// reply could not be made.
json_ptr scan_reply_tree(void)
{
    get_current_wifi();
    auto list = std::make_unique<wifi_info_t[]>(k_wifi_scan_max);
    const int count = scan_list(list.get());
    if (count < 0) {
        return nullptr;
    }

    json_ptr reply = make_reply(k_message_type_scan_reply);
    cJSON *body = reply_body(reply.get());
    if (body == nullptr || cJSON_AddStringToObject(body, "current_connected", current_ssid) == nullptr) {
        return nullptr;
    }
    cJSON *available = cJSON_AddArrayToObject(body, "available_wifi");
    if (available == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        if (list[i].signal < k_wifi_listed_min_signal) {
            continue;
        }
        cJSON *entry = cJSON_CreateObject();
        if (entry == nullptr || !cJSON_AddItemToArray(available, entry)) {
            cJSON_Delete(entry);
            return nullptr;
        }
        cJSON_AddStringToObject(entry, "ssid", list[i].ssid);
        cJSON_AddNumberToObject(entry, "strength", list[i].signal);
    }
    return reply;
}

}  // namespace

char *scan_wifi_reply(void)
{
    return json_print(scan_reply_tree().get(), k_json_formatted).release();
}

void scan_wifi_json(void)
{
    std::lock_guard<std::mutex> hold(g_wifi_mutex);
    mqtt_publish_json(mqtt_topic_pure_number(), scan_reply_tree().get(), k_json_formatted);
}

int connect_wifi(const char *ssid, const char *password)
{
    const std::string name = ssid ? ssid : "";
    my_zlog_debug("🔌 正在连接 Wi-Fi：%s...", name.c_str());
    std::string output;
    if (!run_connect({"nmcli", "dev", "wifi", "connect", name, "password", password ? password : ""}, &output)) {
        my_zlog_warn("❌ 无法执行连接命令。");
        return k_wifi_not_started;
    }
    if (output.find(k_activated) != std::string::npos) {
        my_zlog_debug("✅ 已成功连接到：%s", name.c_str());
        return k_wifi_connected;
    }
    if (output.find("No network with SSID") != std::string::npos) {
        my_zlog_warn("❌ 连接失败：Wi-Fi '%s' 不存在。", name.c_str());
        return k_wifi_no_such_ssid;
    }
    if (output.find("Secrets were required") != std::string::npos ||
        output.find("incorrect password") != std::string::npos) {
        my_zlog_warn("❌ 连接失败：密码错误。");
        return k_wifi_bad_password;
    }
    my_zlog_error("❌ 连接失败，未知错误：%s", output.c_str());
    return k_wifi_other_failure;
}

int connect_wifi_with_fallback(const char *ssid, const char *password, const char *prev_ssid)
{
    const int rc = connect_wifi(ssid, password);
    if (rc == k_wifi_connected) {
        return rc;
    }
    if (prev_ssid == nullptr || prev_ssid[0] == '\0') {
        return rc;
    }
    // copied: prev_ssid may be current_ssid itself
    const std::string previous = prev_ssid;
    my_zlog_warn("⚠️ 连接失败，尝试回退连接原Wi-Fi：%s", previous.c_str());
    std::string output;
    // no password: the saved profile of the previous network supplies it
    if (!run_connect({"nmcli", "dev", "wifi", "connect", previous}, &output)) {
        my_zlog_error("❌ 无法执行回退连接命令。");
        return k_wifi_return_failed;
    }
    if (output.find(k_activated) != std::string::npos) {
        my_zlog_debug("✅ 回退连接成功：%s", previous.c_str());
        return rc;
    }
    my_zlog_warn("❌ 回退连接失败：%s", output.c_str());
    return k_wifi_return_failed;
}

int change_wifi_connect(const char *ssid, const char *password)
{
    get_current_wifi();
    const int rc = connect_wifi_with_fallback(ssid, password, current_ssid);
    my_zlog_notice("返回代码：%d", rc);
    return rc;
}

int can_access_internet(void)
{
    const std::string host = g_settings.internet_check_host;
    for (int attempt = 0; attempt < k_internet_attempts; ++attempt) {
        // one echo request, one second to answer
        if (child_run({"ping", "-c", "1", "-W", "1", host}, child_output::discard) == 0) {
            return 0;
        }
    }
    return 1;
}

int delete_wifi_by_ssid(const char *ssid)
{
    if (ssid == nullptr || ssid[0] == '\0') {
        std::fputs("SSID is empty.\n", stderr);
        return -1;
    }
    const std::string name = ssid;
    const int status = child_run({"nmcli", "connection", "delete", name}, child_output::inherit);
    if (status == 0) {
        my_zlog_debug("Successfully deleted WiFi connection named: %s", name.c_str());
    } else {
        my_zlog_warn("Failed to delete WiFi connection named: %s", name.c_str());
    }
    return status;
}
