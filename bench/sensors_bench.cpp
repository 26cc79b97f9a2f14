// Cost of one sensor-bus register read on the simulated board (Google
// Benchmark), next to the least it can take: 128 half-phase waits of 5 us,
// 640 us. The counter `ratio` is the measured time over those 640 us; what
// lies above 1 is the GPIO calls (here: the board's lock, call log and the
// chip models) and the waits' overshoot.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>

#include "sensors/INA226.h"
#include "sensors/softiic.h"
#include "sim_board.h"

namespace {

constexpr double c_register_read_min_us = 128 * 5.0;

void BM_ina226_register_read(benchmark::State& state)
{
    unsetenv("CAR_SIM_SENSORS");
    sim::reset();
    softiic_init();
    ina225_init();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ina226_readbusvoltage());
    }
    const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
    const double per_read_us = elapsed.count() / static_cast<double>(state.iterations());
    state.counters["us_per_read"] = per_read_us;
    state.counters["ratio"] = per_read_us / c_register_read_min_us;
    sim::reset();
}

}  // namespace

BENCHMARK(BM_ina226_register_read)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
