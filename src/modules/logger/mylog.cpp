#include "modules/logger/mylog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <zlog.h>

#include "core/file_holder.h"
#include "core/home_file.h"
#include "core/settings.h"

const char *const c_config_content =
    "[global]\n"
    "strict init = true\n"
    "buffer min = 1024\n"
    "buffer max = 2MB\n"
    "default format = \"%d(%Y-%m-%d %H:%M:%S.%ms) %-6V (%c:%F:%L) - %m%n\"\n"
    "file perms = 600              # 设置文件权限\n"
    "\n"
    "[formats]\n"
    "millisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n"
    "\n"
    "[rules]\n"
    "# 日志文件路径，30天轮询，自动创建目录\n"
    "my_log.*    \"/home/orangepi/car/master/log/log.log\", 30D; millisecond\n";

namespace {

// Set once before the worker threads exist and cleared after they are joined;
// atomic so that a late record on another thread never reads a torn pointer.
std::atomic<zlog_category_t *> s_zlog_c{nullptr};
// Under systemd (JOURNAL_STREAM set) warnings and worse also go to standard
// error, which the journal takes; set with s_zlog_c.
std::atomic<bool> s_to_journal{false};
constexpr size_t k_journal_line_max = 2048;
// Without a home of its own (the desktop account put a link in its place) the
// vehicle still runs: its records of level info and worse go to standard error
// alone, as under systemd, and nothing is written in or read from the home.
std::atomic<bool> s_no_home{false};

constexpr const char k_log_file[] = "/home/orangepi/car/master/log/log.log";
constexpr const char k_conf_file[] = "/home/orangepi/car/master/zlog.conf";
constexpr const char k_trusted_folder[] = "/home/orangepi";
constexpr const char k_self_file[] = "modules/logger/mylog";

// The configuration, written when there is none. The home folder belongs to
// the desktop account: a link or a file of another account in its place is not
// the logger's configuration, and is replaced. 1 when it cannot be created,
// k_no_home when the home itself is refused.
constexpr int k_no_home = 3;

int logconf_create(void)
{
    const std::string conf = car_path(k_conf_file);
    std::string name;
    fd_holder dir = open_parent_folder(conf, &name);
    if (!dir) {
        const int err = errno;
        if (home_refused()) {
            return k_no_home;
        }
        errno = err;
        // the text as ever, then the path, so that a missing home is seen as such
        std::perror(("Failed to create zlog.conf " + conf).c_str());
        return 1;
    }
    struct stat st;
    if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        bool ours = S_ISREG(st.st_mode) && st.st_uid == geteuid();
        if (ours) {
            std::printf("zlog.conf already exists.\n");
            return 0;
        }
        std::fprintf(stderr, "zlog.conf is a link or another account's file: written anew\n");
        unlinkat(dir.get(), name.c_str(), 0);
    }
    fd_holder fd(openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        std::perror(("Failed to create zlog.conf " + conf).c_str());
        return 1;
    }
    ssize_t written = write(fd.get(), c_config_content, std::strlen(c_config_content));
    (void)written;
    fd.reset();
    std::printf("zlog.conf has been created.\n");
    return 0;
}

// Creates every missing folder on the way to the file, from the outside in;
// the file itself is left to the logger. Below the home folder, which belongs
// to the desktop account, a link, a file or a FIFO in a folder's place counts
// as no folder: it is removed (what a link names is untouched) and the folder
// made, so the log stays in the home. The logger never follows a link there
// either. k_no_home when the home itself is refused.
int create_log_dir_if_not_exist(const std::string &path)
{
    std::string replaced;
    std::string failed;
    fd_holder dir = make_folders(path.substr(0, path.rfind('/')), &replaced, &failed);
    if (!replaced.empty()) {
        std::fprintf(stderr, "%s: replaced by a folder\n", replaced.c_str());
    }
    if (!dir) {
        if (home_refused()) {
            return k_no_home;
        }
        std::fprintf(stderr, "Failed to create directory: %s/\n", failed.c_str());
        return -1;
    }
    return 0;
}

int logprject_Init(void)
{
    const int made = create_log_dir_if_not_exist(car_path(k_log_file));
    if (made == k_no_home) {
        return k_no_home;
    }
    if (made != 0) {
        std::fprintf(stderr, "Failed to create log directory\n");
        return -1;
    }
    // The folders above the home are reached as every file of the home is.
    if (zlog_init_trusting(car_path(k_conf_file).c_str(), car_path(k_trusted_folder).c_str()) != 0) {
        std::fprintf(stderr, "zlog init failed\n");
        return -2;
    }
    zlog_category_t *category = zlog_get_category("my_log");
    if (!category) {
        std::fprintf(stderr, "get category failed\n");
        zlog_fini();
        return -3;
    }
    const char *journal = std::getenv("JOURNAL_STREAM");
    s_to_journal.store(journal != nullptr && *journal != '\0');
    s_zlog_c.store(category);
    return 0;
}

// One line on standard error with the journal's priority prefix ("<4>" warning,
// "<3>" error, "<2>" critical) and the level as the file shows it; line ends
// inside the message become spaces. One write, so threads do not mix lines.
void journal_line(int level, const char *fmt, va_list args)
{
    const char *prefix = level >= ZLOG_LEVEL_FATAL    ? "<2>[FATAL] "
                         : level >= ZLOG_LEVEL_ERROR  ? "<3>[ERROR] "
                         : level >= ZLOG_LEVEL_WARN   ? "<4>[WARN] "
                         : level >= ZLOG_LEVEL_NOTICE ? "<5>[NOTICE] "
                                                      : "<6>[INFO] ";
    char buf[k_journal_line_max];
    size_t n = std::strlen(prefix);
    std::memcpy(buf, prefix, n);
    int len = std::vsnprintf(buf + n, sizeof buf - n - 1, fmt, args);
    if (len < 0) {
        return;
    }
    size_t end = std::min(n + static_cast<size_t>(len), sizeof buf - 2);
    while (end > n && (buf[end - 1] == '\n' || buf[end - 1] == '\r')) {
        --end;
    }
    for (size_t i = n; i < end; ++i) {
        if (buf[i] == '\n' || buf[i] == '\r') {
            buf[i] = ' ';
        }
    }
    buf[end++] = '\n';
    ssize_t written = write(STDERR_FILENO, buf, end);
    (void)written;
}

void log_record(const char *func, size_t funclen, long line, int level, const char *fmt, va_list args)
{
    zlog_category_t *category = s_zlog_c.load();
    if (!category) {
        if (s_no_home.load() && level >= ZLOG_LEVEL_INFO) {
            journal_line(level, fmt, args);
        }
        return;
    }
    if (level >= ZLOG_LEVEL_WARN && s_to_journal.load()) {
        va_list copy;
        va_copy(copy, args);
        journal_line(level, fmt, copy);
        va_end(copy);
    }
    vzlog(category, k_self_file, sizeof(k_self_file) - 1, func, funclen, line, level, fmt, args);
}

}  // namespace

int mylog_init(void)
{
    int rc = logconf_create();
    if (rc == 0) {
        rc = logprject_Init();
        if (rc != 0 && rc != k_no_home) {
            my_zlog_fatal("日志初始化失败");
            return 2;
        }
    } else if (rc != k_no_home) {
        my_zlog_fatal("日志创建失败");
        return 1;
    }
    if (rc == k_no_home) {
        s_no_home.store(true);
        // The refusal found before any record could go out is told now, once.
        std::string name;
        open_parent_folder(car_path(k_conf_file), &name);
        my_zlog_notice("日志只写到标准错误");
    }
    my_zlog_info("日志初始化成功");
    return 0;
}

void my_zlog_error_seen(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    log_record("my_zlog_error", sizeof("my_zlog_error") - 1, 161, ZLOG_LEVEL_ERROR, fmt, args);
    if (s_zlog_c.load() != nullptr && !s_to_journal.load()) {
        journal_line(ZLOG_LEVEL_ERROR, fmt, copy);
    }
    va_end(copy);
    va_end(args);
}

bool my_zlog_ready(void)
{
    return s_zlog_c.load() != nullptr || s_no_home.load();
}

void my_log_close(void)
{
    s_no_home.store(false);
    if (s_zlog_c.exchange(nullptr) != nullptr) {
        zlog_fini();
    }
}

#define CAR_LOG_WRAPPER(name, level, line)                                   \
    void name(const char *fmt, ...)                                          \
    {                                                                        \
        va_list args;                                                        \
        va_start(args, fmt);                                                 \
        log_record(#name, sizeof(#name) - 1, line, level, fmt, args);        \
        va_end(args);                                                        \
    }

CAR_LOG_WRAPPER(my_zlog_debug, ZLOG_LEVEL_DEBUG, 121)
CAR_LOG_WRAPPER(my_zlog_info, ZLOG_LEVEL_INFO, 131)
CAR_LOG_WRAPPER(my_zlog_notice, ZLOG_LEVEL_NOTICE, 141)
CAR_LOG_WRAPPER(my_zlog_warn, ZLOG_LEVEL_WARN, 151)
CAR_LOG_WRAPPER(my_zlog_error, ZLOG_LEVEL_ERROR, 161)
CAR_LOG_WRAPPER(my_zlog_fatal, ZLOG_LEVEL_FATAL, 171)

std::string log_text_cut(const char *text, std::size_t max_bytes)
{
    const std::size_t len = text ? std::strlen(text) : 0;
    if (len <= max_bytes) {
        return text ? text : "";
    }
    // cut at the start of a character, not inside one
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    char note[96];
    std::snprintf(note, sizeof note, "...(已截断，全长%zu字节)", len);
    return std::string(text, cut) + note;
}
