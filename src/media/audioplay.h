// Sound: the board's ALSA device registered with PulseAudio at start, and clips
// played on request (message 2001) by the audio thread, each playback answered
// with a result message 3001 on the pure topic.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct cJSON;

inline constexpr int k_audio_url_size = 512;  // a link of at most 511 bytes and its zero
inline constexpr int k_audio_key_size = 256;  // a key of at most 255 bytes and its zero
inline constexpr int k_message_type_audio_result = 3001;

// audio_status values.
inline constexpr int32_t k_audio_play_pending = 0;
inline constexpr int32_t k_audio_play_done = 1;
inline constexpr int32_t k_audio_play_failed = 2;
inline constexpr int32_t k_audio_no_key = 5;
inline constexpr int32_t k_audio_never_asked = 7;

// The request state: link, key and volume are read and written only under
// g_audio_mutex, so neither thread ever sees half of a link or a key.
extern char urlbuf[k_audio_url_size];
extern char keybuf[k_audio_key_size];
extern double audio_volume;  // volume factor for the player, 0.8 at start
// 0 = a playback is asked for; every other value is idle. Written under
// g_audio_mutex by the request handler (so the audio thread's wait never misses
// it) and by the audio thread after a playback.
extern std::atomic<int32_t> audio_status;
extern std::mutex g_audio_mutex;
// Woken by the request handler after it has stored a request.
extern std::condition_variable g_audio_request_cv;


// Loads the ALSA source and sink of card 2, device 0 into PulseAudio. 0 when both
// commands succeeded, else -1 after a warning per failed command with its raw
// wait status. Runs at start-up and again at the start of the audio thread.
int audio_init(void);

// Message 2001: stores the body's audioLink, key, status and volume (each only
// when of the right type; a missing key sets the status to 5, which a status in
// the same body overrides) and wakes the audio thread. Never waits for a
// playback. On the MQTT thread.
void audioplay_mqtt_receive(cJSON *body);

// The audio thread's loop: waits for a request, plays it, answers it. Never returns.
void audioplay_cycle(void);

// Waits until a playback is asked for (audio_status 0): true then; false when
// timeout_ms (>= 0) passed first. A negative timeout waits for ever.
bool audioplay_wait_request(int timeout_ms);

// One playback of the stored link at the stored volume with the player run as
// "sudo ffplay ...", waited for; then audio_status 1 (exit code 0) or 2 (not
// started, killed, or a non-zero exit) and the result message.
void audioplay_play_once(void);

// The result message 3001 of the stored request, logged and published on the
// pure topic.
void audioplay_send_mqtt(void);
