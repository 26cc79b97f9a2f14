// One record through the controller's logger into its file, as the wrappers
// write it: the cost every logged step of the drive path pays.
#include <benchmark/benchmark.h>

#include "bench_log.h"
#include "modules/logger/mylog.h"

namespace {

void BM_DebugRecord(benchmark::State &state)
{
    int n = 0;
    for (auto _ : state) {
        my_zlog_debug("valTemp:%d", ++n);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_DebugRecord)->Iterations(1000000)->Setup(bench_log_on)->Teardown(bench_log_off);
