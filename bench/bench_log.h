// The controller's logger writing to a scratch root for the life of one
// benchmark, as on a vehicle: Setup and Teardown of the logged variants.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/settings.h"
#include "modules/logger/mylog.h"

inline std::string &bench_log_root()
{
    static std::string root;
    return root;
}

inline void bench_log_on(const benchmark::State &)
{
    char pattern[] = "/tmp/car-bench-XXXXXX";
    bench_log_root() = mkdtemp(pattern);
    std::filesystem::create_directories(bench_log_root() + "/home/orangepi/car/master");
    setenv("CAR_ROOT", bench_log_root().c_str(), 1);
    settings_load();
    mylog_init();
}

inline void bench_log_off(const benchmark::State &)
{
    my_log_close();
    std::error_code ec;
    std::filesystem::remove_all(bench_log_root(), ec);
}
