#include "network/http_request.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/settings.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_reply.h"

bool g_enable_buzzer_value = false;
double g_warn_voltage_value = 10.7;
double g_err_voltage_value = 9.7;
double g_shot_speed_value = 0.5;

std::string c_post;

namespace {

struct curl_easy_deleter {
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
struct curl_slist_deleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

using curl_easy_ptr = std::unique_ptr<CURL, curl_easy_deleter>;
using curl_slist_ptr = std::unique_ptr<curl_slist, curl_slist_deleter>;

// Pairs curl_global_init with its clean-up, which runs after every other holder is gone.
class curl_global_scope {
public:
    curl_global_scope() : ok_(curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK) {}
    ~curl_global_scope()
    {
        if (ok_) {
            curl_global_cleanup();
        }
    }
    curl_global_scope(const curl_global_scope &) = delete;
    curl_global_scope &operator=(const curl_global_scope &) = delete;

private:
    bool ok_;
};

// Owns the response buffer. It starts as an empty text: one byte, the
// terminator; if even that cannot be had it starts null and the write
// callback's realloc allocates it.
class response_buffer {
public:
    response_buffer() : data_{static_cast<char *>(std::malloc(1)), 0}
    {
        if (data_.memory) {
            data_.memory[0] = '\0';
        }
    }
    ~response_buffer() { std::free(data_.memory); }
    response_buffer(const response_buffer &) = delete;
    response_buffer &operator=(const response_buffer &) = delete;

    http_response_t *get() { return &data_; }
    const char *text() const { return data_.memory ? data_.memory : ""; }

private:
    http_response_t data_;
};

// Members of the answer, looked up as cJSON's plain lookup does: letter case ignored.
cJSON *member(const cJSON *object, const char *name)
{
    return cJSON_GetObjectItem(object, name);
}

void apply_settings(const cJSON *data)
{
    const cJSON *enable_buzzer = nullptr;
    const cJSON *force_version = nullptr;
    const cJSON *warn_voltage = nullptr;
    const cJSON *err_voltage = nullptr;
    const cJSON *shot_speed = nullptr;
    if (cJSON_IsObject(data)) {
        enable_buzzer = member(data, "enable_buzzer");
        force_version = member(data, "force_version");
        warn_voltage = member(data, "warn_voltage");
        err_voltage = member(data, "err_voltage");
        shot_speed = member(data, "shot_speed");
    }

    // Only JSON true and false count; the texts "true"/"false" and numbers do not.
    if (cJSON_IsBool(enable_buzzer)) {
        g_enable_buzzer_value = cJSON_IsTrue(enable_buzzer);
        my_zlog_debug("enable_buzzer: %s", g_enable_buzzer_value ? "true" : "false");
    }
    if (cJSON_IsString(force_version) && force_version->valuestring) {
        my_zlog_debug("g_force_versionptr: %s", force_version->valuestring);
    }
    if (cJSON_IsNumber(warn_voltage)) {
        g_warn_voltage_value = warn_voltage->valuedouble;
        my_zlog_debug("g_warn_voltage_value: %.2f", g_warn_voltage_value);
    }
    if (cJSON_IsNumber(err_voltage)) {
        g_err_voltage_value = err_voltage->valuedouble;
        my_zlog_debug("g_err_voltage_value: %.2f", g_err_voltage_value);
    }
    if (cJSON_IsNumber(shot_speed)) {
        const double value = shot_speed->valuedouble;
        if (value >= 0.0 && value <= 1.0) {
            g_shot_speed_value = value;
        }
        // The line shows the value in force, so a refused one is visible as the old value.
        my_zlog_debug("g_shot_speed_value: %.2f", g_shot_speed_value);
    }
}

}  // namespace

std::size_t WriteMemoryCallback(void *contents, std::size_t size, std::size_t nmemb, void *userp) noexcept
{
    auto *response = static_cast<http_response_t *>(userp);
    // A size that overflows, or leaves no room for the terminator, cannot be held either.
    const bool too_big = (size != 0 && nmemb > SIZE_MAX / size) || size * nmemb > SIZE_MAX - response->size - 1;
    const std::size_t n = size * nmemb;
    if (!too_big && response->size + n > k_settings_answer_max) {
        my_zlog_warn("settings answer longer than %zu bytes: not taken", k_settings_answer_max);
        return 0;
    }
    char *grown = too_big ? nullptr : static_cast<char *>(std::realloc(response->memory, response->size + n + 1));
    if (!grown) {
        std::printf("not enough memory (realloc returned NULL)\n");
        return 0;
    }
    response->memory = grown;
    if (n != 0) {
        std::memcpy(response->memory + response->size, contents, n);
    }
    response->size += n;
    response->memory[response->size] = '\0';
    return n;
}

char *wirte_json(void)
{
    json_ptr root(cJSON_CreateObject());
    if (!root) {
        return nullptr;
    }
    const char *device_id = mqtt_topic_pure_number();
    if (!cJSON_AddStringToObject(root.get(), "device_id", device_id ? device_id : "")) {
        return nullptr;
    }
    json_text_ptr text = json_print(root.get());
    if (text) {
        my_zlog_debug("%s", text.get());
    }
    return text.release();
}

std::string settings_answer_for_log(const char *text)
{
    return log_text_cut(text, k_settings_answer_log_bytes);
}

int analysis_request_json(const char *text)
{
    json_ptr root(cJSON_Parse(text));
    if (!root) {
        const char *error_at = cJSON_GetErrorPtr();
        std::fprintf(stderr, "Error before: [%s]\n", settings_answer_for_log(error_at).c_str());
        return 1;
    }
    const cJSON *data = member(root.get(), "data");
    if (!data) {
        my_zlog_warn("date数据段为空");
        return 2;
    }
    const cJSON *err_code = member(root.get(), "errCode");
    if (!err_code) {
        my_zlog_warn("errCode数据段为空");
        return 3;
    }
    if (!member(root.get(), "errMsg")) {
        my_zlog_warn("errMsg数据段为空");
    }
    // An errCode that is not a number counts as success; a number counts by its integer value.
    if (cJSON_IsNumber(err_code) && err_code->valueint != 0) {
        return 6;
    }
    apply_settings(data);
    return 0;
}

// The library's socket, opened close-on-exec like every other descriptor here.
static curl_socket_t open_socket_cloexec(void *, curlsocktype, struct curl_sockaddr *address)
{
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int request_date_open(void)
{
    // Holders are released in reverse order of declaration: body, response
    // buffer, header list, handle, and the library's global state last.
    curl_global_scope global;
    curl_easy_ptr curl(curl_easy_init());
    if (!curl) {
        return 1;
    }
    curl_slist_ptr headers;
    response_buffer response;

    c_post = "http://" + g_settings.settings_server + k_settings_path;
    json_text_ptr body(wirte_json());

    CURL *handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, c_post.c_str());
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    // Without a body text the POST goes out empty rather than reading standard input.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body ? body.get() : "");
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, response.get());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, k_settings_connect_timeout_s);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, k_settings_total_timeout_s);
    // No redirect option: the library's default follows none, so the answer
    // always comes from the configured server. The limits must not be
    // enforced with signals: this is a threaded process.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_socket_cloexec);

    const CURLcode rc = curl_easy_perform(handle);
    if (rc != CURLE_OK) {
        std::fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(rc));
    } else {
        my_zlog_debug("%s", settings_answer_for_log(response.text()).c_str());
        analysis_request_json(response.text());
    }
    return 0;
}

int request_date(void)
{
    my_zlog_info("HTTP Mode 1: 执行代码A");
    return request_date_open();
}
