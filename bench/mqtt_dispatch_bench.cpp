// Drive commands per second through the dispatcher on the simulated board (trace
// off: CAR_SIM_TRACE is cleared before the board's first call), for a command that
// passes the token check and for one refused as expired. "Logged" variants run
// with the logger writing its debug lines to a scratch folder, as on a vehicle;
// "FromPayloadLogged" is the whole message callback as a vehicle runs it.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "bench_log.h"
#include "control/device_init.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_infor_handle.h"
#include "mqtt/mqtt_verify.h"

namespace {

// Drive commands come on the app's topic.
constexpr const char *k_app2dev_topic = "app2dev/LC0101A0000001";

std::string drive_payload(long long token_time)
{
    return R"({"head":{"message_type":3},"body":{"token":"bench-token","token_time":")" +
           std::to_string(token_time) +
           R"(","pwm_ctrl":{"type":1,"mode":1,"val":100},"pin_setctrl":{"pin":0,"val":0}}})";
}

void board_once()
{
    static bool ready = false;
    if (!ready) {
        unsetenv("CAR_SIM_TRACE");
        device_init(101);
        ready = true;
    }
}

void reset_verification()
{
    g_service_verify = true;
    g_secret_key_index = true;
    g_verify_count = 0;  // no re-verification request inside the loop
}

void run_parsed(benchmark::State &state, long long token_time, int expected_index)
{
    board_once();
    reset_verification();
    cJSON *root = cJSON_Parse(drive_payload(token_time).c_str());
    for (auto _ : state) {
        benchmark::DoNotOptimize(device_message_receive(root, k_app2dev_topic));
    }
    if (g_verify_index != expected_index) {
        state.SkipWithError("the token check did not end as expected");
    }
    cJSON_Delete(root);
    state.SetItemsProcessed(state.iterations());
}

void BM_DriveCommand(benchmark::State &state)
{
    run_parsed(state, static_cast<long long>(std::time(nullptr)) + 3600, 0);
}

void BM_RejectedExpiredCommand(benchmark::State &state)
{
    run_parsed(state, static_cast<long long>(std::time(nullptr)) - 10, 1);
}

// As the message callback does it: copy of the payload, parse, dispatch, release.
void BM_DriveCommandFromPayload(benchmark::State &state)
{
    board_once();
    reset_verification();
    const std::string payload = drive_payload(static_cast<long long>(std::time(nullptr)) + 3600);
    for (auto _ : state) {
        std::string copy = payload;
        cJSON *root = cJSON_Parse(copy.c_str());
        benchmark::DoNotOptimize(device_message_receive(root, k_app2dev_topic));
        cJSON_Delete(root);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_DriveCommand);
BENCHMARK(BM_RejectedExpiredCommand);
BENCHMARK(BM_DriveCommandFromPayload);
BENCHMARK(BM_DriveCommandFromPayload)->Name("BM_DriveCommandFromPayloadLogged")->Iterations(200000)->Setup(bench_log_on)->Teardown(bench_log_off);
BENCHMARK(BM_DriveCommand)->Name("BM_DriveCommandLogged")->Iterations(20000)->Setup(bench_log_on)->Teardown(bench_log_off);
BENCHMARK(BM_RejectedExpiredCommand)->Name("BM_RejectedExpiredCommandLogged")->Iterations(20000)->Setup(bench_log_on)->Teardown(bench_log_off);
