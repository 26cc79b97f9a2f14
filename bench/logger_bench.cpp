// One record through the controller's logger into its file, as the wrappers
// write it: the cost every logged step of the drive path pays.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/settings.h"
#include "modules/logger/mylog.h"

namespace {

std::string s_root;

void log_on(const benchmark::State &)
{
    char pattern[] = "/tmp/car-bench-XXXXXX";
    s_root = mkdtemp(pattern);
    std::filesystem::create_directories(s_root + "/home/orangepi/car/master");
    setenv("CAR_ROOT", s_root.c_str(), 1);
    settings_load();
    mylog_init();
}

void log_off(const benchmark::State &)
{
    my_log_close();
    std::error_code ec;
    std::filesystem::remove_all(s_root, ec);
}

void BM_DebugRecord(benchmark::State &state)
{
    int n = 0;
    for (auto _ : state) {
        my_zlog_debug("valTemp:%d", ++n);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_DebugRecord)->Iterations(1000000)->Setup(log_on)->Teardown(log_off);
