// Processor time of the whole process over the 10 s after one shot on a tank (model
// 202, simulated board, trace off), as a fraction of one core. The 5 ms counter
// thread runs as in the controller; the stop task should sleep once the neutral hold
// is over, so the figure should stay far below 1.0 (a task polling without pause
// would be close to it).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "control/device_init.h"
#include "control/tank_common.h"
#include "core/pthread_open.h"

namespace {

double process_cpu_s()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_TankIdleAfterShot(benchmark::State &state)
{
    unsetenv("CAR_SIM_TRACE");
    device_init(202);
    pthread_t counter;
    pthread_create(&counter, nullptr, thread_time_calculation, nullptr);  // runs for good
    pthread_detach(counter);

    for (auto _ : state) {
        const double cpu0_s = process_cpu_s();
        const auto wall0 = std::chrono::steady_clock::now();
        pwm_value(27, 1);
        tank_shot_stop_control(g_device_type, 27, 1);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        state.counters["cpu_fraction"] = (process_cpu_s() - cpu0_s) / wall_s;
    }
    tank_thread_close();
}

}  // namespace

BENCHMARK(BM_TankIdleAfterShot)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
