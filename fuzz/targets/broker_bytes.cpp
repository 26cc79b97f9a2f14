// What a broker sends, as the controller's MQTT session takes it: each input
// is the whole answer of an in-process loopback broker to the session's
// CONNECT, after which that broker closes the connection. The session is the
// controller's own (mqtt_init, mqtt_create, the library's network loop with
// the session's callbacks, reading the broker's bytes itself,
// mqtt_destroy_client); only the loop is run pass by pass with short waits
// instead of mosquitto_loop_forever, whose reconnection sleeps whole seconds
// inside the library. A message that gets through is parsed as the session
// parses it and then taken by a handler that only counts it: the handlers
// behind the dispatcher are the dispatch target's. Besides the sanitizers'
// findings, an abort of the library (as 2.0.11's on an undefined property)
// ends the run as a crash.
#include <mosquitto.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "identity/device_identity.h"
#include "mqtt/mqtt_init.h"
#include "support/fake_broker.h"
#include "support/fuzz_env.h"
#include "core/settings.h"

namespace {

std::mutex s_answer_mutex;
std::string s_answer;

std::string current_answer(int)
{
    std::lock_guard<std::mutex> hold(s_answer_mutex);
    return s_answer;
}

int s_messages = 0;
int count_message(cJSON *, const char *) { return ++s_messages, 0; }

// Passes of the network loop per input, each waiting at most k_pass_ms: the
// broker's close ends the session long before.
constexpr int k_passes = 100;
constexpr int k_pass_ms = 10;

testsupport::FakeBroker *s_broker = nullptr;
char s_id[] = "AB0101CDEFGHIJ";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_env_init(true);
    g_device_id = s_id;
    device_mqtt_topic_init();
    mqtt_set_message_handler(count_message);
    // never destroyed: its thread serves until the process ends
    s_broker = new testsupport::FakeBroker(current_answer);
    g_settings.mqtt_host = "127.0.0.1";
    g_settings.mqtt_port = s_broker->port();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    {
        std::lock_guard<std::mutex> hold(s_answer_mutex);
        s_answer.assign(reinterpret_cast<const char *>(data), size);
    }
    if (mosq == nullptr && mqtt_init() != 0) {
        return 0;
    }
    int rc = mqtt_create(mosq);
    for (int pass = 0; rc == MOSQ_ERR_SUCCESS && pass < k_passes; ++pass) {
        rc = mosquitto_loop(mosq, k_pass_ms, 1);
    }
    mqtt_destroy_client();
    return 0;
}
