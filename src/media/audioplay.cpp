#include "media/audioplay.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/child_process.h"
#include "core/delay.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_init.h"
#include "mqtt/mqtt_reply.h"

char urlbuf[k_audio_url_size];
char keybuf[k_audio_key_size];
double audio_volume = 0.8;
std::atomic<int32_t> audio_status{k_audio_never_asked};
std::mutex g_audio_mutex;
std::condition_variable g_audio_request_cv;

namespace {

// Fixed texts: nothing from outside enters them.
constexpr const char *k_mic_command = "pactl load-module module-alsa-source device=hw:2,0";
constexpr const char *k_speaker_command = "pactl load-module module-alsa-sink device=hw:2,0";
// PulseAudio takes a moment to settle after the source before it accepts the sink.
constexpr int k_between_commands_s = 3;

// Runs a fixed command text through the shell: its raw wait status (an exit code
// of 1 is 256), or -1 when no shell could be started.
int run_fixed_command(const char *text)
{
    child_process shell({"sh", "-c", text}, child_output::inherit);
    shell.wait();
    return shell.wait_status();
}

// The text cut to the buffer's size (bytes, not characters).
template <std::size_t N>
void store_text(char (&buffer)[N], const char *text)
{
    std::snprintf(buffer, N, "%s", text);
}

}  // namespace

int audio_init(void)
{
    const int mic_status = run_fixed_command(k_mic_command);
    g_sleep_s(k_between_commands_s);
    const int speaker_status = run_fixed_command(k_speaker_command);
    if (mic_status == 0 && speaker_status == 0) {
        my_zlog_debug("命令执行成功！");
        return 0;
    }
    if (mic_status != 0) {
        my_zlog_warn("麦命令执行失败，返回状态码: %d", mic_status);
    }
    if (speaker_status != 0) {
        my_zlog_warn("喇叭命令执行失败，返回状态码: %d", speaker_status);
    }
    return -1;
}

void audioplay_mqtt_receive(cJSON *body)
{
    const cJSON *link = cJSON_GetObjectItemCaseSensitive(body, "audioLink");
    const cJSON *key = cJSON_GetObjectItemCaseSensitive(body, "key");
    const cJSON *status = cJSON_GetObjectItemCaseSensitive(body, "status");
    const cJSON *volume = cJSON_GetObjectItemCaseSensitive(body, "volume");
    {
        std::lock_guard<std::mutex> lock(g_audio_mutex);
        if (cJSON_IsString(link) && link->valuestring != nullptr) {
            my_zlog_debug("音频链接: %s", link->valuestring);
            store_text(urlbuf, link->valuestring);
        } else {
            my_zlog_warn("错误：无法解析音频链接字段");
        }
        if (cJSON_IsString(key) && key->valuestring != nullptr) {
            my_zlog_debug("音频链接: %s", key->valuestring);
            store_text(keybuf, key->valuestring);
        } else {
            my_zlog_warn("错误：无法解析音频链接");
            audio_status = k_audio_no_key;
        }
        if (cJSON_IsNumber(status)) {
            // cJSON's integer value: cut toward zero, held to the int range
            my_zlog_debug("标志: %d", status->valueint);
            audio_status = status->valueint;
        } else {
            my_zlog_warn("错误：无法解析标志字段");
        }
        if (cJSON_IsNumber(volume)) {
            my_zlog_debug("声量大小: %1f", volume->valuedouble);
            audio_volume = volume->valuedouble;
        } else {
            my_zlog_warn("错误：无法解析声量字段");
        }
    }
    g_audio_request_cv.notify_one();
}

bool audioplay_wait_request(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(g_audio_mutex);
    auto pending = [] { return audio_status == k_audio_play_pending; };
    if (timeout_ms < 0) {
        g_audio_request_cv.wait(lock, pending);
        return true;
    }
    return g_audio_request_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), pending);
}

void audioplay_play_once(void)
{
    char link[k_audio_url_size];
    char volume_arg[64];
    {
        std::lock_guard<std::mutex> lock(g_audio_mutex);
        store_text(link, urlbuf);
        std::snprintf(volume_arg, sizeof(volume_arg), "volume=%1f", audio_volume);
    }
    my_zlog_debug("播放地址: %s\n", link);

    // The link is the last argument as it is: no shell ever reads it. One that
    // begins with '-' would be taken by the player (running as root) as an
    // option: it is refused and reported as a failed playback.
    bool completed = false;
    if (link[0] == '-') {
        my_zlog_warn("音频链接以'-'开头，已拒绝: %s", link);
    } else {
        child_process player({"sudo", "ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", "-af", volume_arg, link},
                             child_output::inherit);
        if (!player.started()) {
            my_zlog_error("播放失败");
        } else {
            completed = player.wait() == 0;
        }
    }

    {
        // the outcome names the stored link as it is now: a request during the
        // playback has replaced it, as it has in the result message
        std::lock_guard<std::mutex> lock(g_audio_mutex);
        store_text(link, urlbuf);
    }
    if (completed) {
        my_zlog_debug("播放已成功完成 : %s ", link);
    } else {
        my_zlog_warn("播放失败或中断: %s ", link);
    }
    {
        // A request stored during the playback is overwritten here: it is dropped,
        // and the result below carries its link and key.
        std::lock_guard<std::mutex> lock(g_audio_mutex);
        audio_status = completed ? k_audio_play_done : k_audio_play_failed;
    }
    audioplay_send_mqtt();
}

void audioplay_cycle(void)
{
    for (;;) {
        audioplay_wait_request(-1);  // for ever: the thread lives as long as the process
        audioplay_play_once();
    }
}

void audioplay_send_mqtt(void)
{
    const json_ptr reply = make_reply(k_message_type_audio_result);
    cJSON *body = reply_body(reply.get());
    {
        std::lock_guard<std::mutex> lock(g_audio_mutex);
        cJSON_AddStringToObject(body, "type", "audio");
        cJSON_AddStringToObject(body, "audioLink", urlbuf);
        cJSON_AddStringToObject(body, "key", keybuf);
        cJSON_AddNumberToObject(body, "status", audio_status.load());
        cJSON_AddNumberToObject(body, "volume", audio_volume);
    }
    mqtt_publish_json(mqtt_topic_pure_number(), reply.get());
}
