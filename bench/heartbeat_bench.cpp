// Cost of one heartbeat tick on the simulated board (Google Benchmark): the
// tick that builds and publishes a heartbeat, with the INA226 answering and
// with it absent, when the battery is read on ADS1115 channels 0 and 1 (two
// conversions of at least 10 ms each). No broker: the publishes are refused
// at once, so the figures are the readings, the files and the JSON.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "core/settings.h"
#include "core/shared_state.h"
#include "mqtt/mqtt_beat.h"
#include "sensors/INA226.h"
#include "sensors/softiic.h"
#include "sim_board.h"

namespace {

// The scratch root, removed again when the program ends.
struct scratch_root {
    std::string path;
    ~scratch_root()
    {
        if (!path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    }
};
scratch_root s_root;

// A scratch root with the thermal file and version.conf, the board from
// power-on with the bus and the INA226 set up, and the given chips.
void board_with(bool ina226_present)
{
    if (s_root.path.empty()) {
        char pattern[] = "/tmp/car-beat-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            return;
        }
        const std::string root = s_root.path = pattern;
        std::filesystem::create_directories(root + "/home/orangepi/car/master");
        std::filesystem::create_directories(root + "/sys/class/thermal/thermal_zone0");
        std::ofstream(root + "/sys/class/thermal/thermal_zone0/temp") << "47250\n";
        std::ofstream(root + "/home/orangepi/car/master/version.conf") << "v1.0.0\n";
        setenv("CAR_ROOT", root.c_str(), 1);
        unsetenv("CAR_SIM_TRACE");
        unsetenv("CAR_SIM_SENSORS");
        settings_load();
    }
    sim::reset();
    sim::SensorValues values;
    values.ina226_present = ina226_present;
    values.adc[0] = 4.8;
    values.adc[1] = 4.82;
    sim::set_sensors(values);
    softiic_init();
    ina225_init();
    g_devcontrol_exit_count = 0;  // driven: the alarm is not evaluated
}

void heartbeat_tick(benchmark::State &state, bool ina226_present)
{
    board_with(ina226_present);
    for (auto _ : state) {
        g_heartbeat_count = k_heartbeat_after_ticks + 1;
        mqtt_beat_wirte();
    }
    sim::take_calls();
}

void BM_heartbeat_tick_ina226(benchmark::State &state) { heartbeat_tick(state, true); }
void BM_heartbeat_tick_ads1115_fallback(benchmark::State &state) { heartbeat_tick(state, false); }

}  // namespace

BENCHMARK(BM_heartbeat_tick_ina226)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_heartbeat_tick_ads1115_fallback)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
