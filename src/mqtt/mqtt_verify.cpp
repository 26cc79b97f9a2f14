/*
 * Decides whether a command may run, from the token in its body, the token's expiry time and the
 * server's latest verdict. Each check may adopt the token or send it for confirmation under a
 * fresh random id, and leaves its outcome in shared globals that the gate reads. The server's
 * answer changes the verdict only for later checks: a refusal blocks at once, while an acceptance
 * takes effect when the next unexpired token is checked.
 */
#include "mqtt/mqtt_verify.h"

#include <cjson/cJSON.h>
#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "core/shared_state.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_init.h"
#include "mqtt/mqtt_reply.h"

int32_t g_verify_index = 0;
bool g_service_verify = true;
char g_secret_key[k_secret_key_size] = {};
bool g_secret_key_index = true;
char g_only_id_middle[k_only_id_len + 1] = {};

namespace {

constexpr char k_id_alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr unsigned k_id_alphabet_len = sizeof(k_id_alphabet) - 1;  // 62
// Random bytes from 248 on are drawn again, so that every character is equally likely.
constexpr unsigned k_id_byte_limit = 256 / k_id_alphabet_len * k_id_alphabet_len;

// A member counts only as a string; anything else is taken as missing.
const char *string_member(cJSON *object, const char *name)
{
    // The returned text belongs to the cJSON object and is valid only as long as that object
    // lives.
    cJSON *item = cJSON_GetObjectItem(object, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

void reset_verify_count(void)
{
    pthread_mutex_lock(&g_verify_mutex);
    g_verify_count = 0;
    pthread_mutex_unlock(&g_verify_mutex);
}

void refuse(void)
{
    g_verify_index = 1;
    my_zlog_debug("g_verify_index= %d ", g_verify_index);
}

// Adoption of the token (state machine of g_secret_key_index). token fits g_secret_key.
void adopt_or_compare(const char *token)
{
    // With tokens A, A, B, B the first call stores A, the second does nothing, the third sends B
    // for confirmation and sets the flag, and the fourth stores B. The first adoption sends no
    // request by itself.
    if (g_secret_key_index) {
        my_zlog_notice("topic相同");
        std::strcpy(g_secret_key, token);
        g_secret_key_index = false;
    } else if (std::strcmp(token, g_secret_key) != 0) {
        send_jwtser(token);
        g_secret_key_index = true;
        reset_verify_count();
        my_zlog_notice("topic不同，验证完成");
    }
}

}  // namespace

int64_t token_time_value(const char *text)
{
    while (std::isspace(static_cast<unsigned char>(*text))) {
        ++text;
    }
    constexpr uint64_t k_max = std::numeric_limits<uint64_t>::max();
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const unsigned digit = static_cast<unsigned>(*text - '0');
        // The test comes before the multiplication so that it cannot wrap. Saturated input such as
        // 18446744073709551616 becomes -1 after the cast, and so counts as expired.
        value = value > (k_max - digit) / 10 ? k_max : value * 10 + digit;
    }
    return static_cast<int64_t>(value);
}

int receive_jwt(cJSON *body)
{
    const char *token = string_member(body, "token");
    const char *token_time = string_member(body, "token_time");
    // A longer token would not fit g_secret_key whole; it is never cut and compared.
    if (token == nullptr || token_time == nullptr || std::strlen(token) >= sizeof(g_secret_key)) {
        my_zlog_debug("验证为空");
        g_verify_index = 1;
        return 1;
    }

    // Runs before the tick test below: a changed token has then just been sent and the counter set
    // to 0, so the same call does not normally send it twice.
    adopt_or_compare(token);

    const int64_t expiry_s = token_time_value(token_time);
    const int64_t now_s = static_cast<int64_t>(std::time(nullptr));
    // A token whose expiry equals the current second is already refused.
    if (expiry_s > now_s) {
        // After a server refusal g_verify_index keeps its 1 here, even for an unexpired token. The
        // periodic request below still goes out, which gives the server a chance to accept again.
        if (g_service_verify) {
            g_verify_index = 0;
        }
        my_zlog_debug("g_verify_index= %d ", g_verify_index);
        if (g_verify_count > k_reverify_after_ticks) {
            send_jwtser(token);
            my_zlog_debug("在有效期内");
            reset_verify_count();
            my_zlog_debug("g_verify_count=%d", g_verify_count.load());
        }
    } else {
        my_zlog_debug("不在有效期内");
        refuse();
    }
    my_zlog_info("token_time: %s", token_time);
    // 0 says only that the body was readable: an expired token also ends here, so the verdict must
    // be taken from g_verify_index.
    return 0;
}

bool judyverify_pass(cJSON *body)
{
    receive_jwt(body);
    if (g_verify_index != 0) {
        my_zlog_warn("验证不通过");
        return false;
    }
    return true;
}

int message2006_verify(cJSON *body)
{
    const char *status = string_member(body, "status");
    const char *only_id = string_member(body, "only_id");
    if (status == nullptr || only_id == nullptr) {
        my_zlog_debug("验证为空");
        g_service_verify = false;
        refuse();
        return 1;
    }
    my_zlog_debug("data: %s", status);
    my_zlog_debug("onlyid: %s", only_id);
    // Only the last request counts: an answer to an earlier one is a refusal, and
    // before the first request there is nothing to accept.
    if (g_only_id_middle[0] != '\0' && std::strcmp(only_id, g_only_id_middle) == 0 &&
        std::strcmp(status, "1") == 0) {
        my_zlog_debug("获得验证正确");
        // g_verify_index is left alone; the next receive_jwt with an unexpired token sets it to 0.
        g_service_verify = true;
        return 0;
    }
    my_zlog_debug("获得验证c错误，禁止使用");
    refuse();
    g_service_verify = false;
    return 2;
}

void send_jwtser(const char *token)
{
    char *id = generate_random_id();
    if (id == nullptr) {
        my_zlog_error("verification request not sent: no random id");
        return;
    }
    my_zlog_debug("%s", id);
    // Stored before publishing so that the answer finds its id in place. It replaces the id of a
    // request still unanswered, whose late answer then counts as a refusal. The copy includes the
    // terminating zero.
    std::memcpy(g_only_id_middle, id, sizeof(g_only_id_middle));

    const json_ptr request = make_reply(k_message_type_verify_request);
    cJSON *body = reply_body(request.get());
    cJSON_AddStringToObject(body, "data", token);
    cJSON_AddStringToObject(body, "only_id", id);
    // The request carries the token: it is published, never logged.
    mqtt_publish_json(mqtt_topic_pure_number(), request.get(), k_json_quiet);
    // cJSON_AddStringToObject made its own copy of the id, so this one can go.
    std::free(id);
}

char *generate_random_id(void)
{
    char *id = static_cast<char *>(std::malloc(k_only_id_len + 1));
    if (id == nullptr) {
        return nullptr;
    }
    int filled = 0;
    unsigned char pool[32];
    while (filled < k_only_id_len) {
        ssize_t got = getrandom(pool, sizeof(pool), 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::free(id);
            return nullptr;
        }
        for (ssize_t i = 0; i < got && filled < k_only_id_len; ++i) {
            // Byte 247 gives index 61, the last character. Bytes 248 to 255 would give 0 to 7 and
            // favour the letters a to h, so they are skipped and the outer loop draws more when
            // the pool runs out.
            if (pool[i] < k_id_byte_limit) {
                id[filled++] = k_id_alphabet[pool[i] % k_id_alphabet_len];
            }
        }
    }
    id[k_only_id_len] = '\0';
    return id;
}
