// nmcli's terse output as the controller reads it: the active network, the scan
// list of the 3003 reply and the outcome of a connect, with the output chosen by
// the input. The reply must stay a valid JSON document.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "mqtt/mqtt_reply.h"
#include "network/wifi_manager.h"
#include "network/wifi_process.h"
#include "support/fuzz_env.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_env_init(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const int exit_code = in.ConsumeIntegralInRange<int>(0, 10);
    const std::string output = in.ConsumeRemainingBytesAsString();
    fuzz_set_tool_output(output, exit_code);

    // one line at a time, as the readers split it
    std::string first;
    std::string rest;
    if (nmcli_terse_split(output, &first, &rest)) {
        if (first.size() > output.size() || rest.size() > output.size()) {
            std::abort();
        }
    }
    if (nmcli_terse_unescape(output).size() > output.size()) {
        std::abort();
    }

    current_ssid[0] = '\0';
    get_current_wifi();
    if (std::strlen(current_ssid) >= sizeof current_ssid) {
        std::abort();
    }

    json_text_ptr reply(scan_wifi_reply());
    if (reply) {
        json_ptr tree(cJSON_Parse(reply.get()));
        if (!tree) {
            std::abort();  // the reply the app receives must be JSON
        }
    }

    const int rc = connect_wifi("home-net", "secret-pass");
    if (rc > k_wifi_connected || rc < k_wifi_other_failure) {
        std::abort();
    }
    return 0;
}
