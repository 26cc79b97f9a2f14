// Log files: opened on their first record with O_APPEND, each record one
// write(2) with nothing kept in user space, and rotated by day or by size as
// their rule says. A file that cannot be opened drops its records with one
// note on stderr; nothing here ever stops the process.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zlog_internal.h"

namespace zlog_internal {

namespace {

// No rule keeps more numbered files than this, even when it sets no limit.
constexpr int k_max_numbered = 100000;

// One note per failure streak: a missing folder must not fill stderr.
void note(log_file *f, const char *what, const std::string &name, int err)
{
    if (f->noted) {
        return;
    }
    f->noted = true;
    std::fprintf(stderr, "zlog: %s %s: %s, records dropped\n", what, name.c_str(), std::strerror(err));
}

// A file that cannot be moved aside goes on growing; said once until a rotation works.
void rename_or_note(log_file *f, const std::string &target)
{
    if (rename(f->path.c_str(), target.c_str()) == 0) {
        f->rotate_noted = false;
    } else if (!f->rotate_noted) {
        f->rotate_noted = true;
        std::fprintf(stderr, "zlog: cannot rotate %s: %s, the file goes on\n", f->path.c_str(),
                     std::strerror(errno));
    }
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A new file gets exactly the configured mode, whatever the umask; an
// existing one keeps the mode it has.
int open_file(log_file *f, const struct tm &local_now)
{
    int fd = open(f->path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, f->perms);
    bool created = fd >= 0;
    if (fd < 0 && errno == EEXIST) {
        fd = open(f->path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    if (fd < 0) {
        note(f, "cannot open", f->path, errno);
        return -1;
    }
    if (created) {
        fchmod(fd, f->perms);
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        note(f, "cannot stat", f->path, errno);
        close(fd);
        return -1;
    }
    f->fd = fd;
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    f->size = st.st_size;
    if (!created && st.st_size > 0) {
        // The file's last record was written when it was last modified.
        struct tm modified;
        localtime_r(&st.st_mtime, &modified);
        f->day = day_number(modified);
    } else {
        f->day = day_number(local_now);
    }
    return 0;
}

// False when the file was removed or replaced behind our back (then it is
// opened again); refreshes the size from what is really on disk.
bool still_current(log_file *f)
{
    struct stat st;
    if (stat(f->path.c_str(), &st) != 0 || st.st_dev != f->dev || st.st_ino != f->ino) {
        return false;
    }
    f->size = st.st_size;
    return true;
}

std::string date_text(long day)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04ld-%02ld-%02ld", day / 10000, day / 100 % 100, day % 100);
    return buf;
}

// The day of a rotated file "<base>.YYYY-MM-DD" (or "<base>.YYYY-MM-DD.N").
bool rotated_day(std::string_view name, std::string_view base, long *day)
{
    if (!name.starts_with(base) || name.size() < base.size() + 11 || name[base.size()] != '.') {
        return false;
    }
    std::string_view date = name.substr(base.size() + 1, 10);
    std::string_view tail = name.substr(base.size() + 11);
    long value = 0;
    for (size_t i = 0; i < date.size(); ++i) {
        bool dash = i == 4 || i == 7;
        if (dash != (date[i] == '-') || (!dash && (date[i] < '0' || date[i] > '9'))) {
            return false;
        }
        if (!dash) {
            value = value * 10 + (date[i] - '0');
        }
    }
    if (!tail.empty()) {
        if (tail.size() < 2 || tail.front() != '.') {
            return false;
        }
        for (char c : tail.substr(1)) {
            if (c < '0' || c > '9') {
                return false;
            }
        }
    }
    *day = value;
    return true;
}

// Removes the day files whose date is more than keep_days before today.
void remove_old_days(const log_file &f, const struct tm &local_now)
{
    size_t slash = f.path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : f.path.substr(0, slash);
    std::string base = slash == std::string::npos ? f.path : f.path.substr(slash + 1);

    struct tm cut = local_now;
    cut.tm_mday -= f.rot.keep_days;
    cut.tm_hour = 12;  // noon: a daylight-saving change cannot move the date
    cut.tm_isdst = -1;
    mktime(&cut);
    long cutoff = day_number(cut);

    DIR *d = opendir(dir.c_str());
    if (!d) {
        return;
    }
    while (struct dirent *e = readdir(d)) {
        long day = 0;
        if (rotated_day(e->d_name, base, &day) && day < cutoff) {
            unlink((dir + "/" + e->d_name).c_str());
        }
    }
    closedir(d);
}

// The file moves aside under the date of its last record; a name already
// taken (the clock went back and forth) gets a number after the date.
void rotate_by_day(log_file *f, const struct tm &local_now)
{
    file_close(f);
    std::string target = f->path + "." + date_text(f->day);
    for (int n = 1; exists(target) && n <= k_max_numbered; ++n) {
        target = f->path + "." + date_text(f->day) + "." + std::to_string(n);
    }
    rename_or_note(f, target);
    remove_old_days(*f, local_now);
}

// <file> becomes <file>.1, the older ones move up by one; beyond keep_count
// the oldest is overwritten.
void rotate_by_size(log_file *f)
{
    file_close(f);
    auto numbered = [f](int n) { return f->path + "." + std::to_string(n); };
    int top = 1;
    while ((f->rot.keep_count == 0 || top < f->rot.keep_count) && top < k_max_numbered && exists(numbered(top))) {
        ++top;
    }
    for (int i = top - 1; i >= 1; --i) {
        rename(numbered(i).c_str(), numbered(i + 1).c_str());
    }
    rename_or_note(f, numbered(1));
}

}  // namespace

long day_number(const struct tm &t)
{
    return (t.tm_year + 1900L) * 10000L + (t.tm_mon + 1L) * 100L + t.tm_mday;
}

int write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return -1;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int file_write(log_file *f, const char *data, size_t len, const struct tm &local_now)
{
    long today = day_number(local_now);
    if (f->fd >= 0 && !still_current(f)) {
        file_close(f);
    }
    if (f->fd < 0 && open_file(f, local_now) != 0) {
        return -1;
    }
    // Only a later day rotates: after the clock went back, records stay in the
    // current file until the date has passed the file's latest day.
    bool new_day = f->rot.keep_days > 0 && f->size > 0 && today > f->day;
    bool too_big = f->rot.max_size > 0 && f->size > 0 && f->size + static_cast<off_t>(len) > f->rot.max_size;
    if (new_day || too_big) {
        if (new_day) {
            rotate_by_day(f, local_now);
        } else {
            rotate_by_size(f);
        }
        if (open_file(f, local_now) != 0) {
            return -1;
        }
    }
    if (write_all(f->fd, data, len) != 0) {
        note(f, "cannot write", f->path, errno);
        return -1;
    }
    f->noted = false;
    f->size += static_cast<off_t>(len);
    if (today > f->day) {
        f->day = today;
    }
    return 0;
}

void file_close(log_file *f)
{
    if (f->fd >= 0) {
        close(f->fd);
        f->fd = -1;
    }
}

}  // namespace zlog_internal
