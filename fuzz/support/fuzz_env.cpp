/*
 * Surrounds a fuzzed controller with a scratch root, waits that are only counted, and made-up tool
 * results. fuzz_env_init comes first, as fuzz_root() is empty until then. Each tool start goes
 * through fuzz_tool_answer to one table slot, which fuzz_set_tools and fuzz_set_tool_output both
 * fill, so the later call wins. That slot and the fixed answer are plain statics without a lock;
 * only the wait counter is atomic.
 */
#include "support/fuzz_env.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "core/delay.h"
#include "core/settings.h"
#include "identity/device_fileopen.h"
#include "modules/logger/mylog.h"
#include "support/temp_dir.h"

namespace {

tool_table_fn s_tools = nullptr;
tool_answer s_same_answer;

// A plain function pointer carries no state, so the fixed answer is kept in a static and copied
// out at each start.
tool_answer same_answer(const std::vector<std::string> &) { return s_same_answer; }
// Removed with everything in it when the process ends normally.
std::unique_ptr<testsupport::TempDir> s_scratch;
std::string s_root;
std::atomic<int> s_sleeps{0};

void no_wait(int) { ++s_sleeps; }

// The controller's logger, bounded: a few small files that rotate by size, so
// millions of runs never fill the disk.
constexpr const char *k_fuzz_log_config =
    "[global]\n"
    "strict init = true\n"
    "[formats]\n"
    "millisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n"
    "[rules]\n"
    "my_log.*    \"/home/orangepi/car/master/log/log.log\", 1MB * 2; millisecond\n";

}  // namespace

void fuzz_set_tools(tool_table_fn table) { s_tools = table; }

void fuzz_set_tool_output(std::string output, int exit_code)
{
    s_same_answer.output = std::move(output);
    s_same_answer.exit_code = exit_code;
    s_tools = same_answer;
}

tool_answer fuzz_tool_answer(const std::vector<std::string> &argv)
{
    return s_tools != nullptr ? s_tools(argv) : tool_answer{};
}

const std::string &fuzz_root() { return s_root; }

void fuzz_env_init(bool with_log)
{
    // A repeated call ends here before with_log is looked at, so the first call alone decides
    // whether the logger is set up.
    if (!s_root.empty()) {
        return;
    }
    s_scratch = std::make_unique<testsupport::TempDir>("car-fuzz");
    s_root = s_scratch->path();
    // Set ahead of settings_load and the car_path calls below, so that they run with the scratch
    // root in place.
    setenv("CAR_ROOT", s_root.c_str(), 1);
    // the tools' own settings stay out of the way: no trace, no sensor file
    unsetenv("CAR_SIM_TRACE");
    unsetenv("CAR_SIM_SENSORS");
    if (settings_load() != 0) {
        std::abort();
    }
    for (const char *folder : {"/home/orangepi/car/master/log", "/home/orangepi/car/master/deviceback",
                               "/etc/NetworkManager/system-connections"}) {
        if (create_directory_if_not_exists(car_path(folder).c_str()) != 0) {
            std::abort();
        }
    }
    g_sleep_s = no_wait;
    if (chdir(s_root.c_str()) != 0) {
        std::abort();
    }
    if (with_log) {
        fuzz_write_file(car_home_path("zlog.conf"), k_fuzz_log_config);
        if (mylog_init() != 0) {
            std::abort();
        }
    }
}

bool fuzz_write_file(const std::string &path, std::string_view bytes)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    const bool written = fuzz_write_all(fd, bytes);
    close(fd);
    return written;
}

// A short write continues where it stopped: if 4 of 10 bytes go out, the next call offers 6 from
// offset 4. Empty input succeeds without a write.
bool fuzz_write_all(int fd, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        // Zero counts as failure too, otherwise the loop could spin without progress.
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void fuzz_clear_folder(const std::string &path)
{
    // With an error code, a folder that cannot be opened yields an empty iteration instead of an
    // exception.
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(path, ignored)) {
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

// Reads and resets in one atomic step, so a wait counted meanwhile on another thread is not lost.
int fuzz_take_sleeps() { return s_sleeps.exchange(0); }
