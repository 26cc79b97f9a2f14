// An incoming MQTT message, from the library's message callback through the
// envelope check to every handler: drive, pin, page refresh, audio, id change,
// Wi-Fi scan and change, the verification answer and the reboot. The tools the
// handlers start are stand-ins that answer at once; whole-second waits return
// at once. Besides the sanitizers' findings, a shell started with anything but
// one of the controller's fixed command texts is a fault, and so is a hardware
// PWM output left outside its range.
#include <mosquitto.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "control/device_init.h"
#include "core/settings.h"
#include "identity/device_identity.h"
#include "mqtt/mqtt_infor_handle.h"
#include "mqtt/mqtt_init.h"
#include "mqtt/mqtt_verify.h"
#include "sim_board.h"
#include "support/fuzz_env.h"

namespace {

// The vehicle of this run, one of every model in turn (chosen by the input).
constexpr const char *k_ids[] = {"AB0101CDEFGHIJ", "AB0102CDEFGHIJ", "AB0103CDEFGHIJ", "AB0104CDEFGHIJ",
                                 "AB0202CDEFGHIJ", "AB0203CDEFGHIJ", "AB0401CDEFGHIJ"};
constexpr int k_id_count = sizeof k_ids / sizeof k_ids[0];
char s_id[k_device_id_len + 1];
int s_model_index = -1;

// How the stand-in tools answer this run, from the input's first byte.
unsigned s_variant = 0;

bool fixed_shell_text(const std::string &text)
{
    static const std::set<std::string> k_fixed = {
        "iwgetid -r",
        "xdotool search --class \"chromium-browser\"",
        "pactl load-module module-alsa-source device=hw:2,0",
        "pactl load-module module-alsa-sink device=hw:2,0",
    };
    return k_fixed.count(text) != 0;
}

tool_answer tools(const std::vector<std::string> &argv)
{
    tool_answer answer;
    const std::string &program = argv[0];
    if (program == "sh" || program == "/bin/sh" || program == "bash") {
        if (argv.size() != 3 || argv[1] != "-c" || !fixed_shell_text(argv[2])) {
            std::abort();  // an outside value reached a shell
        }
        if (argv[2] == "iwgetid -r") {
            answer.output = (s_variant & 1) ? "lurno\n" : "home-net\n";
        } else if (argv[2].rfind("xdotool", 0) == 0) {
            answer.output = "41943041\n41943042\n";
        }
        return answer;
    }
    if (program == "nmcli" && argv.size() >= 6 && argv[1] == "-t") {
        answer.output = argv[3] == "ACTIVE,SSID"
                            ? "no:other\\:net\nyes:home-net\n"
                            : "home-net:82\nother\\:net:64\nweak:20\nhome-net:40\n";
        return answer;
    }
    if (program == "nmcli" && argv.size() >= 4 && argv[1] == "dev" && argv[3] == "connect") {
        static const char *const k_outcomes[] = {
            "Device 'wlan0' successfully activated with 'x'.\n",
            "Error: No network with SSID 'x' found.\n",
            "Error: Connection activation failed: Secrets were required, but not provided.\n",
            "Error: something else\n",
        };
        answer.output = k_outcomes[(s_variant >> 1) & 3];
        answer.exit_code = ((s_variant >> 1) & 3) == 0 ? 0 : 4;
        return answer;
    }
    if (program == "ping") {
        answer.exit_code = (s_variant & 8) ? 0 : 1;
        return answer;
    }
    answer.starts = (s_variant & 16) == 0 || program != "sudo";
    return answer;
}

// The id file of the chosen vehicle, and no backups: an id change in the last
// run must not pile up files or leave the next run with another id.
void reset_identity()
{
    fuzz_write_file(car_home_path("Deviceld.txt"), s_id);
    fuzz_clear_folder(car_home_path("deviceback"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_env_init(true);
    fuzz_set_tools(tools);
    mqtt_set_message_handler(device_message_receive);
    mqtt_init();  // a client that never connects: every publish is refused at once
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const unsigned control = data[0];
    s_variant = data[1];
    const int model_index = static_cast<int>((control & 0x1f) % k_id_count);
    if (model_index != s_model_index) {
        s_model_index = model_index;
        std::memcpy(s_id, k_ids[model_index], sizeof s_id);
        g_device_id = s_id;
        device_mqtt_topic_init();
    }
    reset_identity();
    // each run as on a fresh start: the next token is trusted until the server says otherwise
    g_service_verify = true;
    g_secret_key_index = true;
    g_verify_index = 1;

    std::vector<char> payload(data + 2, data + size);
    std::string topic = (control & 0x80) ? mqtt_topic_ser2dev_number() : mqtt_topic_app2dev_number();
    mosquitto_message message{};
    message.topic = topic.data();
    message.payload = payload.empty() ? nullptr : payload.data();
    message.payloadlen = static_cast<int>(payload.size());
    message.retain = (control & 0x40) != 0 && (control & 0x20) != 0;
    on_message(mosq, nullptr, &message);

    for (int pin : {21, 2}) {
        const sim::PinState state = sim::pin_state(pin);
        if (state.pwm_range > 0 && (state.pwm_value < 0 || static_cast<unsigned>(state.pwm_value) > state.pwm_range)) {
            std::abort();  // a motor or servo driven past its range
        }
    }
    sim::take_calls();  // the board's call log is not looked at: keep it small
    return 0;
}
