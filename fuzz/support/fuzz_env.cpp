#include "support/fuzz_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/delay.h"
#include "core/settings.h"
#include "modules/logger/mylog.h"

namespace {

tool_table_fn s_tools = nullptr;
tool_answer s_same_answer;

tool_answer same_answer(const std::vector<std::string> &) { return s_same_answer; }
std::string s_root;
std::atomic<int> s_sleeps{0};

void no_wait(int) { ++s_sleeps; }

void make_folders(const std::string &path)
{
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
    }
    mkdir(path.c_str(), 0755);
}

// The controller's logger, bounded: a few small files that rotate by size, so
// millions of runs never fill the disk.
constexpr const char *k_fuzz_log_config =
    "[global]\n"
    "strict init = true\n"
    "[formats]\n"
    "millisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n"
    "[rules]\n"
    "my_log.*    \"/home/orangepi/car/master/log/log.log\", 1MB * 2; millisecond\n";

void remove_root()
{
    fuzz_clear_folder(s_root);
    rmdir(s_root.c_str());
}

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
    if (!s_root.empty()) {
        return;
    }
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/car-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("car fuzz: mkdtemp");
        std::abort();
    }
    s_root = pattern;
    std::atexit(remove_root);
    setenv("CAR_ROOT", s_root.c_str(), 1);
    // the tools' own settings stay out of the way: no trace, no sensor file
    unsetenv("CAR_SIM_TRACE");
    unsetenv("CAR_SIM_SENSORS");
    if (settings_load() != 0) {
        std::abort();
    }
    make_folders(car_path(std::string(k_car_home) + "/log"));
    make_folders(car_path(std::string(k_car_home) + "/deviceback"));
    make_folders(car_path("/etc/NetworkManager/system-connections"));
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

bool fuzz_write_all(int fd, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void fuzz_clear_folder(const std::string &path)
{
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        return;
    }
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string full = path + "/" + name;
        struct stat st {};
        if (lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            fuzz_clear_folder(full);
            rmdir(full.c_str());
        } else {
            unlink(full.c_str());
        }
    }
    closedir(dir);
}

int fuzz_take_sleeps() { return s_sleeps.exchange(0); }
