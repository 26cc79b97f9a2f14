// Control access: the token check in front of the drive, pin and camera-refresh
// commands, the verification request 3006 and the server's answer 2006.
//
// A new token is trusted at once and stays trusted until the server's answer says
// otherwise; while commands keep coming the token is sent for confirmation again
// whenever more than 60 s (12000 ticks of g_verify_count) have passed since the
// last request. Everything here runs on the MQTT thread.
#pragma once

#include <cstdint>

struct cJSON;

inline constexpr int k_secret_key_size = 1024;  // a token of at most 1023 bytes and its zero
inline constexpr int k_only_id_len = 10;        // characters of a request id
inline constexpr int k_reverify_after_ticks = 12000;  // 60 s of 5 ms ticks
inline constexpr int k_message_type_verify_request = 3006;

extern int32_t g_verify_index;      // last check: 0 pass, 1 refused
extern bool g_service_verify;       // the server's verdict: true until an answer refuses
extern char g_secret_key[k_secret_key_size];  // the adopted token (never logged)
extern bool g_secret_key_index;     // true: the next token seen is adopted without comparing
extern char g_only_id_middle[k_only_id_len + 1];  // request id of the last request

// The token check of a type 2, 3 or 4 body; its outcome is left in g_verify_index.
// 1 when "token" or "token_time" is missing, not a string, or the token is longer
// than 1023 bytes (refused); else 0.
int receive_jwt(cJSON *body);

// The gate: runs receive_jwt; true when the command may run, else false after the
// warning "验证不通过".
bool judyverify_pass(cJSON *body);

// The answer 2006: 0 accepted, 2 refused or an id other than the last request's,
// 1 "status" or "only_id" missing or not a string.
int message2006_verify(cJSON *body);

// Publishes one verification request {"body":{"data":token,"only_id":id},
// "head":{"message_type":3006}} to the pure topic and remembers its id.
void send_jwtser(const char *token);

// A fresh request id: 10 characters of a-z, A-Z, 0-9 from the operating system's
// random source, malloc'd and owned by the caller; null when none can be had.
char *generate_random_id(void);

// token_time as the check reads it: decimal digits after leading white space up to
// the first other character (none: 0), saturating, taken as a signed 64-bit number.
int64_t token_time_value(const char *text);
