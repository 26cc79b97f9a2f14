// Log files: opened on their first record; every record is in the kernel's
// page cache when the call returns, so a crash of the process loses nothing
// already logged. A record goes out with one write(2); in a flood the records
// are copied into a shared mapping of the file instead, without a system call
// per record, and only then does the file's length run ahead of them.
// Files rotate by day, by size and by their disk budget. A file that cannot be
// opened or has no room left drops its records, counted, with one note on
// stderr, and takes them again once it can; nothing here stops the process.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "zlog_internal.h"

namespace zlog_internal {

namespace {

// No rule keeps more numbered files than this, even when it sets no limit.
constexpr int k_max_numbered = 100000;
// Records come one by one or in short bursts (the few of one command), and
// each goes out with one write, so that the file always ends with the last
// record. In a flood, once a burst has passed k_flood_records with no pause of
// k_quiet_ns, the file is extended ahead of the records instead (from one page,
// doubling up to k_ahead) and they are copied into its mapping: one length
// change per k_ahead bytes instead of a write per record. The first record
// after the pause leaves the file ending with it again.
constexpr int k_flood_records = 256;
constexpr long long k_quiet_ns = 20'000'000;
constexpr off_t k_first_ahead = 4096;
constexpr off_t k_ahead = 64 * 1024;
// Within a burst the path is compared with the open file at most this often.
constexpr long long k_check_ns = 100'000'000;
// The span of the file mapped at a time.
constexpr size_t k_map_len = 1024 * 1024;
// How far back a file left by a crash is searched for the end of its records.
constexpr off_t k_tail_scan = 4 * 1024 * 1024;

// The coarse clock is read without a system call and is fine to a few
// milliseconds, which is all the pauses above need.
long long mono_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

off_t page_size()
{
    static const off_t size = static_cast<off_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// The most the current file holds before it rotates by size: the rule's own
// size limit, the file's share of its budget, or the smaller of both; 0 none.
off_t size_limit(const log_file &f)
{
    off_t share = f.budget / 4;
    if (f.budget > 0 && (f.rot.max_size == 0 || share < f.rot.max_size)) {
        return share;
    }
    return f.rot.max_size;
}

// One note per failure streak: a missing folder must not fill stderr.
void note(log_file *f, const char *what, const std::string &name, int err)
{
    if (f->noted) {
        return;
    }
    f->noted = true;
    std::fprintf(stderr, "zlog: %s %s: %s, records dropped\n", what, name.c_str(), std::strerror(err));
}

int drop(log_file *f)
{
    ++f->dropped;
    ++f->dropped_total;
    return -1;
}

// A descriptor closed at the end of its scope.
class fd_holder {
public:
    explicit fd_holder(int fd = -1) : fd_(fd) {}
    ~fd_holder()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    fd_holder(const fd_holder &) = delete;
    fd_holder &operator=(const fd_holder &) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The name of the file in its folder.
std::string base_name(const log_file &f)
{
    size_t slash = f.path.rfind('/');
    return slash == std::string::npos ? f.path : f.path.substr(slash + 1);
}

// The folder of the file, reached from its trusted folder one part at a time,
// never through a link: a link put in the place of the log folder does not send
// the records, the rotation or the removal of old files to the folder it names.
// -1 with errno (ENOTDIR, ELOOP or ENOENT) when a part is a link, no folder or missing.
int open_folder(const log_file &f)
{
    return open_folder_of(f.path, f.trusted);
}

// A file that cannot be moved aside goes on growing; said once until a rotation works.
void rename_or_note(log_file *f, int dir, const std::string &target)
{
    if (renameat(dir, base_name(*f).c_str(), dir, target.c_str()) == 0) {
        f->rotate_noted = false;
    } else if (!f->rotate_noted) {
        f->rotate_noted = true;
        std::fprintf(stderr, "zlog: cannot rotate %s: %s, the file goes on\n", f->path.c_str(),
                     std::strerror(errno));
    }
}

bool exists(int dir, const std::string &name)
{
    struct stat st;
    return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Regular, this process's own and named only here: records may be added to it.
bool own_file(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

// The fault guard. Another process cutting a log file short under its mapping
// (`> log.log`, truncate) turns the next copy into SIGBUS. The guard's handler
// puts anonymous pages over that mapping, so the copy completes and the process
// goes on, and marks it lost: the record is counted as dropped and the file is
// opened again. A fault anywhere else goes to the action there was before (or
// ends the process as it would have). The handler only reads these slots and
// makes one mmap call.
constexpr int k_guard_slots = 16;
std::atomic<std::uintptr_t> s_guard_start[k_guard_slots];
std::atomic<std::size_t> s_guard_len[k_guard_slots];
std::atomic<bool> s_guard_lost[k_guard_slots];
struct sigaction s_guard_previous;
std::atomic<bool> s_guard_installed{false};

void on_bus_fault(int sig, siginfo_t *info, void *)
{
    std::uintptr_t at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (info->si_code > 0) {  // a fault of this process's own access
        for (int i = 0; i < k_guard_slots; ++i) {
            std::uintptr_t start = s_guard_start[i].load();
            std::size_t len = s_guard_len[i].load();
            if (start != 0 && at >= start && at - start < len &&
                mmap(reinterpret_cast<void *>(start), len, PROT_READ | PROT_WRITE,
                     MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED) {
                s_guard_lost[i].store(true);
                return;
            }
        }
    }
    // Not a log mapping: the previous action takes it. A fault is met again when
    // the access repeats; a signal sent from outside is sent again.
    sigaction(sig, &s_guard_previous, nullptr);
    if (info->si_code <= 0) {
        raise(sig);
    }
}

void guard_install()
{
    if (s_guard_installed.exchange(true)) {
        return;
    }
    struct sigaction sa {};
    sa.sa_sigaction = on_bus_fault;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &s_guard_previous);
}

void guard_add(log_file *f)
{
    guard_install();
    for (int i = 0; i < k_guard_slots; ++i) {
        if (s_guard_start[i].load() == 0) {
            s_guard_lost[i].store(false);
            s_guard_len[i].store(f->map_len);
            s_guard_start[i].store(reinterpret_cast<std::uintptr_t>(f->map));
            f->guard_slot = i;
            return;
        }
    }
    f->guard_slot = -1;  // more mappings than places: this one goes unguarded
}

bool guard_lost(const log_file &f)
{
    return f.guard_slot >= 0 && s_guard_lost[f.guard_slot].load();
}

void unmap(log_file *f)
{
    if (f->guard_slot >= 0) {
        s_guard_start[f->guard_slot].store(0);
        f->guard_slot = -1;
    }
    if (f->map) {
        munmap(f->map, f->map_len);
        f->map = nullptr;
        f->map_len = 0;
        f->map_off = 0;
    }
}

// A crash leaves the room taken ahead as zero bytes after the last record; they
// go, so that the next records follow the last one directly.
off_t cut_zero_tail(int fd, off_t size)
{
    char buf[64 * 1024];
    off_t end = size;
    while (end > 0 && size - end < k_tail_scan) {
        off_t from = std::max<off_t>(0, end - static_cast<off_t>(sizeof buf));
        ssize_t n = pread(fd, buf, static_cast<size_t>(end - from), from);
        if (n != end - from) {
            return size;  // unreadable: the file is left as it is
        }
        ssize_t i = n;
        while (i > 0 && buf[i - 1] == '\0') {
            --i;
        }
        end = from + i;
        if (i > 0) {
            break;
        }
    }
    if (end < size && ftruncate(fd, end) != 0) {
        return size;
    }
    return end;
}

// The file in its folder: the logger's own one, or a new one. The log folder
// may belong to another account than the one writing, which can put anything
// in the log's place. Only a regular file of this process's own with no other
// name is written on; anything else there (a link, a FIFO, a file of that
// account, a second name of some other file) is removed by name, never
// followed, and the file created anew: what the other account put there is
// its own, so nothing of the log is lost, and the records never reach a file
// it can read or that lies elsewhere. Sets *created.
int open_in_folder(log_file *f, int dir, bool *created)
{
    const std::string name = base_name(*f);
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = openat(dir, name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, f->perms);
        *created = fd >= 0;
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
        struct stat st;
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;  // gone meanwhile
        }
        if (own_file(st)) {
            fd = openat(dir, name.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            struct stat now;
            if (fd >= 0 && fstat(fd, &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev &&
                own_file(now) && fcntl(fd, F_SETFL, O_RDWR | O_APPEND) == 0) {
                return fd;
            }
            if (fd >= 0) {
                close(fd);
            }
        }
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
            return -1;
        }
        std::fprintf(stderr, "zlog: %s was not the logger's own file (a link or another account's): replaced\n",
                     f->path.c_str());
    }
    errno = EEXIST;
    return -1;
}

// A new file gets exactly the configured mode, whatever the umask; an
// existing one keeps the mode it has.
int open_file(log_file *f, const struct tm &local_now, long long now)
{
    bool created = false;
    int fd = -1;
    {
        fd_holder dir(open_folder(*f));
        fd = dir.get() < 0 ? -1 : open_in_folder(f, dir.get(), &created);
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
    f->size = created ? 0 : cut_zero_tail(fd, st.st_size);
    f->alloc_end = f->size;
    f->mapped_io = true;
    f->last_check_ns = now;
    f->last_write_ns = 0;
    if (!created && f->size > 0) {
        // The file's last record was written when it was last modified.
        struct tm modified;
        localtime_r(&st.st_mtime, &modified);
        f->day = day_number(modified);
    } else {
        f->day = day_number(local_now);
    }
    return 0;
}

// False when the file was removed, replaced, cut short or written by someone
// else behind our back (then it is opened again, at its new end), or when its
// folder can no longer be reached without a link (a folder swapped for a link
// to another): the path is followed as the file was opened, so not even what
// lies behind such a link is looked at.
bool still_current(const log_file &f)
{
    fd_holder dir(open_folder(f));
    struct stat st;
    return dir.get() >= 0 && fstatat(dir.get(), base_name(f).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           st.st_dev == f.dev && st.st_ino == f.ino && st.st_size == f.alloc_end;
}

// Sets the file's length. Growth writes zero bytes at the end (O_APPEND puts
// them there): the file system reserves their room then, so a full disk shows
// here as an error and never later, as a fault while a record is copied, and
// the pages are in the cache when the records are copied in.
int set_length(log_file *f, off_t length)
{
    static const char zeros[k_ahead] = {};
    if (length > f->alloc_end) {
        off_t left = length - f->alloc_end;
        while (left > 0) {
            size_t n = static_cast<size_t>(std::min<off_t>(left, k_ahead));
            if (write_all(f->fd, zeros, n) != 0) {
                int err = errno;
                (void)!ftruncate(f->fd, f->alloc_end);  // whatever was written before the failure
                errno = err;
                return -1;
            }
            left -= static_cast<off_t>(n);
        }
    } else if (ftruncate(f->fd, length) != 0) {
        return -1;
    }
    f->alloc_end = length;
    return 0;
}

int map_span(log_file *f, off_t end)
{
    if (f->map && f->size >= f->map_off && end <= f->map_off + static_cast<off_t>(f->map_len)) {
        return 0;
    }
    unmap(f);
    off_t from = f->size & ~(page_size() - 1);
    size_t len = std::max(k_map_len, static_cast<size_t>((end - from + page_size() - 1) & ~(page_size() - 1)));
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, f->fd, from);
    if (p == MAP_FAILED) {
        return -1;
    }
    f->map = static_cast<char *>(p);
    f->map_off = from;
    f->map_len = len;
    guard_add(f);
    return 0;
}

// From now on this file is written with write(2): its length goes back to the
// end of the records, where O_APPEND puts the next one.
void leave_mapped_io(log_file *f)
{
    unmap(f);
    if (set_length(f, f->size) == 0) {
        f->mapped_io = false;
    }
}

// Appends with write(2); the file's length must be the end of the records. A
// record cut short by a full disk is taken out again.
int write_appended(log_file *f, const char *data, size_t len)
{
    if (write_all(f->fd, data, len) != 0) {
        int err = errno;
        (void)!ftruncate(f->fd, f->alloc_end);
        errno = err;
        return -1;
    }
    f->alloc_end += static_cast<off_t>(len);
    return 0;
}

// Copies a record to the end of the records in the mapping. -1 when the file
// was cut short under it meanwhile: the record is lost with the mapping, and
// the file is opened again for the next one.
int copy_in(log_file *f, const char *data, size_t len)
{
    std::memcpy(f->map + (f->size - f->map_off), data, len);
    if (guard_lost(*f)) {
        file_close(f);
        errno = ESTALE;
        return -1;
    }
    return 0;
}

int write_mapped(log_file *f, const char *data, size_t len, long long now)
{
    off_t end = f->size + static_cast<off_t>(len);
    f->burst = now - f->last_write_ns >= k_quiet_ns ? 0 : std::min(f->burst + 1, k_flood_records);
    if (f->burst < k_flood_records) {
        // The file ends with this record: one write, or after a flood a copy into
        // the room left, whose rest goes back.
        f->ahead = 0;
        if (end > f->alloc_end) {
            return (f->alloc_end == f->size || set_length(f, f->size) == 0) ? write_appended(f, data, len) : -1;
        }
        if (map_span(f, end) != 0) {
            return -2;
        }
        if (copy_in(f, data, len) != 0) {
            return -1;
        }
        set_length(f, end);  // should it fail, the room goes back later
        return 0;
    }
    if (end > f->alloc_end) {
        // The room taken ahead doubles while the flood lasts.
        f->ahead = std::clamp<off_t>(f->ahead * 2, k_first_ahead, k_ahead);
        off_t limit = size_limit(*f);
        off_t want = end + f->ahead;
        if (limit > 0) {
            want = std::max(end, std::min(want, limit));
        }
        // Without room for the flood there may still be room for this record.
        if (set_length(f, want) != 0 && (want == end || set_length(f, end) != 0)) {
            return -1;
        }
    }
    if (map_span(f, end) != 0) {
        return -2;
    }
    return copy_in(f, data, len);
}

int write_record(log_file *f, const char *data, size_t len, long long now)
{
    if (f->mapped_io) {
        int rc = write_mapped(f, data, len, now);
        if (rc != -2) {
            return rc;
        }
        // A file system that cannot map the file still gets every record.
        leave_mapped_io(f);
        if (f->mapped_io) {
            return -1;
        }
    }
    return write_appended(f, data, len);
}

std::string date_text(long day)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04ld-%02ld-%02ld", day / 10000, day / 100 % 100, day % 100);
    return buf;
}

bool all_digits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

long long number_of(std::string_view digits)
{
    long long value = 0;
    for (char c : digits.substr(0, 12)) {
        value = value * 10 + (c - '0');
    }
    return value;
}

// The order of a rotated file "<base>.YYYY-MM-DD", "<base>.YYYY-MM-DD.N" (its day
// and number) or "<base>.N" (numbered by size, older the higher N; older than
// every dated file). False for any other name.
bool rotated_key(std::string_view name, std::string_view base, std::pair<long long, long long> *key)
{
    if (!name.starts_with(base) || name.size() < base.size() + 2 || name[base.size()] != '.') {
        return false;
    }
    std::string_view rest = name.substr(base.size() + 1);
    if (all_digits(rest)) {
        *key = {0, -number_of(rest)};
        return true;
    }
    if (rest.size() < 10) {
        return false;
    }
    std::string_view date = rest.substr(0, 10);
    std::string_view tail = rest.substr(10);
    long long day = 0;
    for (size_t i = 0; i < date.size(); ++i) {
        bool dash = i == 4 || i == 7;
        if (dash != (date[i] == '-') || (!dash && (date[i] < '0' || date[i] > '9'))) {
            return false;
        }
        if (!dash) {
            day = day * 10 + (date[i] - '0');
        }
    }
    long long n = 0;
    if (!tail.empty()) {
        if (tail.front() != '.' || !all_digits(tail.substr(1))) {
            return false;
        }
        n = number_of(tail.substr(1));
    }
    *key = {day, n};
    return true;
}

struct rotated_entry {
    std::string name;  // in the file's folder
    std::pair<long long, long long> key;
    off_t size = 0;
};

// The rotated files of f in its folder (dir), oldest first: regular files only.
std::vector<rotated_entry> rotated_files(const log_file &f, int dir)
{
    std::string base = base_name(f);
    std::vector<rotated_entry> out;
    // a listing of its own: a dup would share the reading position with dir
    int listed = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = listed < 0 ? nullptr : fdopendir(listed);
    if (!d) {
        if (listed >= 0) {
            close(listed);
        }
        return out;
    }
    while (struct dirent *e = readdir(d)) {
        rotated_entry r;
        if (!rotated_key(e->d_name, base, &r.key)) {
            continue;
        }
        r.name = e->d_name;
        struct stat st;
        if (fstatat(dir, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        r.size = st.st_size;
        out.push_back(std::move(r));
    }
    closedir(d);
    std::sort(out.begin(), out.end(), [](const rotated_entry &a, const rotated_entry &b) { return a.key < b.key; });
    return out;
}

// Removes the day files whose date is more than keep_days before today.
void remove_old_days(const log_file &f, int dir, const struct tm &local_now)
{
    struct tm cut = local_now;
    cut.tm_mday -= f.rot.keep_days;
    cut.tm_hour = 12;  // noon: a daylight-saving change cannot move the date
    cut.tm_isdst = -1;
    mktime(&cut);
    long cutoff = day_number(cut);
    for (const rotated_entry &r : rotated_files(f, dir)) {
        if (r.key.first != 0 && r.key.first < cutoff) {
            unlinkat(dir, r.name.c_str(), 0);
        }
    }
}

// The rotated files keep what the budget leaves beside the current file's share;
// the oldest go first.
void keep_budget(const log_file &f)
{
    fd_holder dir(f.budget > 0 ? open_folder(f) : -1);
    if (dir.get() < 0) {
        return;
    }
    std::vector<rotated_entry> files = rotated_files(f, dir.get());
    off_t total = 0;
    for (const rotated_entry &r : files) {
        total += r.size;
    }
    off_t room = f.budget - size_limit(f);
    for (size_t i = 0; i < files.size() && total > room; ++i) {
        if (unlinkat(dir.get(), files[i].name.c_str(), 0) == 0) {
            total -= files[i].size;
        }
    }
}

// The file moves aside under the date of its last record. When that day has
// rotated files already (the clock went back and forth, or rotations by size),
// it takes the number after the highest of them, so that the numbers keep the
// order even after the oldest were removed.
void rotate_dated(log_file *f, int dir)
{
    file_close(f);
    std::string dated = base_name(*f) + "." + date_text(f->day);
    long long next = 0;
    for (const rotated_entry &r : rotated_files(*f, dir)) {
        if (r.key.first == f->day) {
            next = std::max(next, r.key.second + 1);
        }
    }
    std::string target = next == 0 ? dated : dated + "." + std::to_string(next);
    for (long long n = next + 1; exists(dir, target) && n <= next + k_max_numbered; ++n) {
        target = dated + "." + std::to_string(n);
    }
    rename_or_note(f, dir, target);
}

// <file> becomes <file>.1, the older ones move up by one; beyond keep_count
// the oldest is overwritten.
void rotate_numbered(log_file *f, int dir)
{
    file_close(f);
    std::string base = base_name(*f);
    auto numbered = [&base](int n) { return base + "." + std::to_string(n); };
    int top = 1;
    while ((f->rot.keep_count == 0 || top < f->rot.keep_count) && top < k_max_numbered &&
           exists(dir, numbered(top))) {
        ++top;
    }
    for (int i = top - 1; i >= 1; --i) {
        renameat(dir, numbered(i).c_str(), dir, numbered(i + 1).c_str());
    }
    rename_or_note(f, dir, numbered(1));
}

}  // namespace

int open_folder_of(const std::string &path, const std::string &trusted)
{
    if (!is_below(path, trusted)) {
        // a path of another form: trusted up to its last part
        return open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    int dir = open(trusted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t start = trusted == "/" ? 1 : trusted.size() + 1;
    for (size_t end; dir >= 0 && (end = path.find('/', start)) != std::string::npos; start = end + 1) {
        std::string part = path.substr(start, end - start);
        if (part.empty() || part == ".") {
            continue;
        }
        int next = part == ".." ? -1 : openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int err = part == ".." ? EACCES : errno;
        close(dir);
        errno = err;
        dir = next;
    }
    return dir;
}

std::string folder_of(std::string_view path)
{
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(path.substr(0, slash));
}

bool is_below(std::string_view path, std::string_view folder)
{
    if (folder == "/") {
        return path.size() > 1 && path.front() == '/';
    }
    return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
}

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
    long long now = mono_ns();
    long today = day_number(local_now);
    if (f->fd >= 0 && (now - f->last_write_ns >= k_quiet_ns || now - f->last_check_ns >= k_check_ns)) {
        f->last_check_ns = now;
        if (!still_current(*f)) {
            file_close(f);
        }
    }
    if (f->fd < 0) {
        if (open_file(f, local_now, now) != 0) {
            return drop(f);
        }
        keep_budget(*f);
    }
    off_t limit = size_limit(*f);
    if (f->budget > 0 && static_cast<off_t>(len) > limit) {
        note(f, "record larger than the budget's share of", f->path, EFBIG);
        return drop(f);
    }
    // Only a later day rotates: after the clock went back, records stay in the
    // current file until the date has passed the file's latest day.
    bool new_day = f->rot.keep_days > 0 && f->size > 0 && today > f->day;
    bool too_big = limit > 0 && f->size > 0 && f->size + static_cast<off_t>(len) > limit;
    if (new_day || too_big) {
        fd_holder dir(open_folder(*f));
        if (dir.get() < 0) {
            file_close(f);  // the folder is gone or no longer the real one: nothing is moved
        } else if (f->rot.max_size > 0 && !new_day) {
            rotate_numbered(f, dir.get());
        } else {
            rotate_dated(f, dir.get());
        }
        if (new_day && dir.get() >= 0) {
            remove_old_days(*f, dir.get(), local_now);
        }
        keep_budget(*f);
        if (open_file(f, local_now, now) != 0) {
            return drop(f);
        }
    }
    if (write_record(f, data, len, now) != 0) {
        note(f, "cannot write", f->path, errno);
        return drop(f);
    }
    if (f->dropped > 0) {
        std::fprintf(stderr, "zlog: %s: writing again, %llu records dropped\n", f->path.c_str(), f->dropped);
        f->dropped = 0;
    }
    f->noted = false;
    f->size += static_cast<off_t>(len);
    f->last_write_ns = now;
    if (today > f->day) {
        f->day = today;
    }
    return 0;
}

void file_close(log_file *f)
{
    unmap(f);
    if (f->fd >= 0) {
        // The room taken ahead goes back, unless someone else changed the length.
        struct stat st;
        if (f->alloc_end > f->size && fstat(f->fd, &st) == 0 && st.st_size == f->alloc_end) {
            (void)!ftruncate(f->fd, f->size);
        }
        close(f->fd);
        f->fd = -1;
    }
}

}  // namespace zlog_internal
