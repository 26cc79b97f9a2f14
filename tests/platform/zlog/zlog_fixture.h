// Shared set-up of the logger tests: a scratch folder, UTC as local time, a
// clock the test sets, and helpers to write configurations and read logs.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zlog.h"
#include "zlog_test_hooks.h"
#include "support/temp_dir.h"

// A record as the controller's wrappers pass it; the file name is given with
// its length and is not the end of its text.
#define TEST_LOG(category, level, ...) \
    zlog((category), "src/x.cppXYZ", 9, "func", 4, 7, (level), __VA_ARGS__)

inline std::atomic<long long> g_fake_ns{0};

inline void fake_clock(struct timespec *now)
{
    long long ns = g_fake_ns.load();
    now->tv_sec = static_cast<time_t>(ns / 1000000000LL);
    now->tv_nsec = static_cast<long>(ns % 1000000000LL);
}

// Sets the logger's clock to a UTC date and time.
inline void set_fake_time(int year, int month, int day, int hour, int min, int sec, long usec = 0)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    g_fake_ns.store(static_cast<long long>(timegm(&t)) * 1000000000LL + usec * 1000LL);
}

// A file as a reader sees it; while the logger has it open in a burst, the room
// taken ahead of the records shows as zero bytes at its end.
inline std::string read_raw(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The records of a file: what is before the room taken ahead.
inline std::string read_file(const std::string &path)
{
    std::string text = read_raw(path);
    text.erase(text.find_last_not_of('\0') + 1);
    return text;
}

inline std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::stringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

inline bool path_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Sets a file's access and modification time to a UTC date at noon; true on success.
inline bool set_file_day(const std::string &path, int year, int month, int day)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = timegm(&t);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

inline mode_t file_mode(const std::string &path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Sets the process umask for the life of the object.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : old_(umask(mask)) {}
    ~UmaskGuard() { umask(old_); }

private:
    mode_t old_;
};

class ZlogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        unsetenv("CAR_ROOT");
        unsetenv("CAR_LOG_MAX_MB");
        set_fake_time(2026, 12, 21, 8, 0, 0, 123000);
        zlog_sim_set_clock(fake_clock);
    }

    void TearDown() override
    {
        zlog_fini();
        zlog_sim_set_clock(nullptr);
        unsetenv("CAR_LOG_MAX_MB");
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Writes the configuration into the scratch folder; returns its path.
    std::string conf(const std::string &text) const
    {
        std::string p = path("zlog.conf");
        write_file(p, text);
        return p;
    }

    // Initialises from text and returns the category "c" (null on failure).
    zlog_category_t *init_with(const std::string &text)
    {
        if (zlog_init(conf(text).c_str()) != 0) {
            return nullptr;
        }
        return zlog_get_category("c");
    }

    testsupport::TempDir scratch_{"zlog_test"};
    std::string dir_ = scratch_.path();
};
