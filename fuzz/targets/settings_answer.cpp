// The settings service's answer: received in pieces by the write callback, then
// parsed and applied. Whatever arrives, the settings afterwards are either the
// defaults or values of the accepted types and ranges.
#include <cjson/cJSON.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fuzzer/FuzzedDataProvider.h>

#include "network/http_request.h"
#include "support/fuzz_env.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_env_init(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    g_enable_buzzer_value = false;
    g_warn_voltage_value = 10.7;
    g_err_voltage_value = 9.7;
    g_shot_speed_value = 0.5;

    // the answer as the transfer hands it over: in chunks of any size
    FuzzedDataProvider in(data, size);
    http_response_t response{static_cast<char *>(std::malloc(1)), 0};
    if (response.memory == nullptr) {
        return 0;
    }
    response.memory[0] = '\0';
    const std::size_t chunk_max = in.ConsumeIntegralInRange<std::size_t>(1, 4096);
    while (in.remaining_bytes() > 0) {
        std::vector<std::uint8_t> chunk = in.ConsumeBytes<std::uint8_t>(chunk_max);
        const std::size_t taken = WriteMemoryCallback(chunk.data(), 1, chunk.size(), &response);
        if (taken == 0 && !chunk.empty()) {
            break;  // refused: the transfer ends there
        }
        if (taken != chunk.size()) {
            std::abort();
        }
    }
    if (response.memory[response.size] != '\0') {
        std::abort();
    }

    analysis_request_json(response.memory);
    std::free(response.memory);

    if (g_shot_speed_value < 0.0 || g_shot_speed_value > 1.0 || std::isnan(g_shot_speed_value)) {
        std::abort();  // a duty outside 0..1 must never be taken
    }
    return 0;
}
