// Operating parameters fetched from the settings service at start.
#pragma once

#include <cstddef>
#include <string>

// Written only by the settings request, before the worker threads start.
extern bool g_enable_buzzer_value;   // the low-voltage buzzer may sound (default false)
extern double g_warn_voltage_value;  // volts (default 10.7)
extern double g_err_voltage_value;   // volts (default 9.7)
extern double g_shot_speed_value;    // duty fraction 0..1 of the soft-PWM outputs (default 0.5)

// The request's full URL: "http://" + the settings server + the path below.
// Rebuilt from g_settings at every request.
extern std::string c_post;
inline constexpr const char *k_settings_path = "/api/v1/device/config";

// A silent service must not hold start-up for ever: the request gives up after
// these limits and counts as a transfer error (the defaults stay).
inline constexpr long k_settings_connect_timeout_s = 5;
inline constexpr long k_settings_total_timeout_s = 10;
// An answer is a few hundred bytes. A service that sends more than this (an
// error page of megabytes, an endless stream) is cut off and counts as a
// transfer error, so it cannot take the vehicle's memory at start.
inline constexpr std::size_t k_settings_answer_max = 1024 * 1024;

// The answer as received: `memory` always holds a terminator after the last
// byte, `size` counts the bytes received (terminator not counted).
struct http_response_t {
    char *memory;
    std::size_t size;
};

// Logs "HTTP Mode 1: 执行代码A" and returns request_date_open().
int request_date(void);

// POSTs {"device_id":"<pure topic>"} to c_post and applies the answer.
// 1 when the HTTP client cannot be created; 0 otherwise, whatever the outcome.
int request_date_open(void);

// The request body, newly allocated; the caller releases it with cJSON_free.
// Null when it cannot be built.
char *wirte_json(void);

// libcurl's write callback; userp is the http_response_t being filled.
// Returns size * nmemb, or 0 when the buffer cannot grow or would pass
// k_settings_answer_max (the transfer then fails).
std::size_t WriteMemoryCallback(void *contents, std::size_t size, std::size_t nmemb, void *userp) noexcept;

// An answer as the log and standard error show it: whole up to 4 KiB; longer,
// its first 4 KiB (cut at a character boundary) and a note of its full length.
inline constexpr std::size_t k_settings_answer_log_bytes = 4096;
std::string settings_answer_for_log(const char *text);

// Applies the settings found in a response text.
// 0 parsed; 1 not JSON; 2 no "data"; 3 no "errCode"; 6 "errCode" non-zero.
int analysis_request_json(const char *text);
