#include "core/home_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "modules/logger/mylog.h"

namespace {

// The desktop account's home folder: a name in the root's "/home", so no other
// account can put anything in its place. Everything below it ("car", "master"
// and what they hold) that account may rename or replace.
constexpr std::string_view k_trusted_folder = "/home/orangepi";

// The part of path below the home, or npos when path is not below it.
std::size_t below_home(const std::string &path, const std::string &home)
{
    if (path.size() > home.size() + 1 && path.compare(0, home.size(), home) == 0 && path[home.size()] == '/') {
        return home.size() + 1;
    }
    return std::string::npos;
}

// Whether path is the home or one of the folders that hold it.
bool is_home_or_above(const std::string &path, const std::string &home)
{
    return path.size() <= home.size() && home.compare(0, path.size(), path) == 0 &&
           (path.size() == home.size() || home[path.size()] == '/');
}

// Why a name in a folder was refused, by what lies there now.
const char *refusal_of(int dir_fd, const std::string &name)
{
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return nullptr;
    }
    if (S_ISLNK(st.st_mode)) {
        return "a symbolic link";
    }
    return S_ISREG(st.st_mode) ? nullptr : "not a regular file";
}

// The paths refused and told since they were last opened; each is told once
// (the version file is read at every heartbeat).
std::mutex s_told_mutex;
std::set<std::string> s_told;

// A home that cannot be reached as a folder of its own (a link or a file put in
// the place of "master" or "car") is told once, as an error, until it can be
// reached again: every file of the home is refused with it.
std::atomic<bool> s_home_told{false};
std::atomic<bool> s_home_refused{false};

void tell_home_refused(const std::string &where, const char *reason)
{
    s_home_refused.store(true);
    // told once the log takes it, so that the one error is seen
    if (my_zlog_ready() && !s_home_told.exchange(true)) {
        // the log lies in the home too: said on standard error as well
        my_zlog_error_seen("拒绝使用主目录: %s (%s)，不读写其中的文件", where.c_str(), reason);
    }
}

void home_reached()
{
    if (s_home_refused.exchange(false)) {
        s_home_told.store(false);
    }
}

// What was refused on the way to a file, and why.
struct refusal {
    const char *reason = nullptr;
    std::string where;  // the part of the path that was refused
    bool home = false;  // the home itself or a folder on the way to it; told already

    void set(const char *why, std::string part)
    {
        reason = why;
        where = std::move(part);
    }
    // Tells the refusal of path once, errno kept; nothing when there was none.
    void tell(const std::string &path) const
    {
        const int err = errno;
        if (reason && !home) {
            std::unique_lock<std::mutex> lock(s_told_mutex);
            if (s_told.insert(path).second) {
                lock.unlock();
                my_zlog_warn("拒绝打开文件: %s (%s)", where.c_str(), reason);
            }
        }
        errno = err;
    }
};

void forget_refused(const std::string &path)
{
    std::lock_guard<std::mutex> lock(s_told_mutex);
    s_told.erase(path);
}

// The folder of path, reached part by part without following a link below the
// desktop account's home folder; *refused says what was refused, if anything.
fd_holder walk_to_parent(const std::string &path, std::string *name, refusal *refused)
{
    const std::string trusted = car_path(k_trusted_folder);
    const std::string home = car_path(k_car_home);
    const std::size_t slash = path.rfind('/');
    std::size_t start = below_home(path, trusted);
    if (start == std::string::npos || slash == std::string::npos) {
        // trusted up to the last part
        *name = slash == std::string::npos ? path : path.substr(slash + 1);
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        return fd_holder(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    fd_holder dir(open(trusted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (dir) {
        const std::size_t end = path.find('/', start);
        std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (end == std::string::npos) {
            *name = std::move(part);
            return dir;
        }
        start = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            refused->set("\"..\" in the path", path);
            errno = EACCES;
            return fd_holder();
        }
        fd_holder next(openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const std::string reached = path.substr(0, end);
        const bool on_way_home = is_home_or_above(reached, home);
        if (!next) {
            const int err = errno;
            struct stat st;
            if (fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                refused->set(S_ISLNK(st.st_mode) ? "a symbolic link in the path" : "a part of the path is no folder",
                             reached);
                if (on_way_home) {
                    refused->home = true;
                    tell_home_refused(reached, refused->reason);
                }
            }
            errno = err;
        } else if (reached == home) {
            home_reached();
        }
        dir = std::move(next);
    }
    return dir;
}

// Opens the last part of path with flags; refused as for walk_to_parent.
fd_holder open_last(const std::string &path, int flags, mode_t mode, refusal *refused)
{
    std::string name;
    fd_holder dir = walk_to_parent(path, &name, refused);
    if (!dir) {
        return dir;
    }
    fd_holder fd(openat(dir.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        const int err = errno;
        if (const char *why = refusal_of(dir.get(), name)) {
            refused->set(why, path);
            if ((flags & O_DIRECTORY) && is_home_or_above(path, car_path(k_car_home))) {
                refused->home = true;
                tell_home_refused(path, why);
            }
        }
        errno = err;
    }
    return fd;
}

// A regular file opened without blocking; blocking again from here on.
bool regular_and_blocking(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
}

// Regular, this process's own and named only here: safe to write in place.
bool ours(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

// Below the home: this process's own file, emptied, or a new one in place of
// whatever else was there.
fd_holder open_own_below_home(int dir_fd, const std::string &name)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        fd_holder fd(openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd || errno != EEXIST) {
            return fd;
        }
        struct stat st;
        if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;  // gone meanwhile: create it
        }
        if (ours(st)) {
            fd.reset(openat(dir_fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat now;
            if (fd && fstat(fd.get(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev &&
                ours(now) && regular_and_blocking(fd.get()) && ftruncate(fd.get(), 0) == 0) {
                return fd;
            }
            fd.reset();
        }
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return fd;
        }
        // A link, a FIFO or another account's file: removed by name (what it
        // names is untouched) and the file created anew.
        if (unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            return fd;
        }
    }
    errno = EEXIST;
    return fd_holder();
}

file_ptr stream_of(fd_holder fd, const char *mode)
{
    std::FILE *fp = fdopen(fd.get(), mode);
    if (fp) {
        fd.release();
    }
    return file_ptr(fp);
}

}  // namespace

fd_holder open_parent_folder(const std::string &path, std::string *name)
{
    refusal ignored;
    return walk_to_parent(path, name, &ignored);
}

fd_holder open_below_home(const std::string &path, int flags)
{
    refusal ignored;
    return open_last(path, flags, 0, &ignored);
}

file_ptr open_for_reading(const std::string &path)
{
    refusal refused;
    fd_holder fd = open_last(path, O_RDONLY | O_NONBLOCK, 0, &refused);
    if (fd && !regular_and_blocking(fd.get())) {
        refused.set("not a regular file", path);
        fd.reset();
    }
    if (!fd) {
        refused.tell(path);
        return nullptr;
    }
    forget_refused(path);
    return stream_of(std::move(fd), "r");
}

dir_ptr open_folder(const std::string &path)
{
    refusal refused;
    fd_holder fd = open_last(path, O_RDONLY | O_DIRECTORY, 0, &refused);
    DIR *dir = fd ? fdopendir(fd.get()) : nullptr;
    if (!dir) {
        refused.tell(path);
        return nullptr;
    }
    fd.release();
    forget_refused(path);
    return dir_ptr(dir);
}

file_ptr open_for_writing(const std::string &path)
{
    std::string name;
    fd_holder dir = open_parent_folder(path, &name);
    if (!dir) {
        return nullptr;
    }
    fd_holder fd;
    if (below_home(path, car_path(k_car_home)) != std::string::npos) {
        fd = open_own_below_home(dir.get(), name);
    } else {
        fd.reset(openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
        if (fd && (!regular_and_blocking(fd.get()) || ftruncate(fd.get(), 0) != 0)) {
            fd.reset();
        }
    }
    if (!fd) {
        return nullptr;
    }
    return stream_of(std::move(fd), "w");
}

int rename_below_home(const std::string &from, const std::string &to)
{
    std::string from_name;
    std::string to_name;
    fd_holder from_dir = open_parent_folder(from, &from_name);
    fd_holder to_dir = from_dir ? open_parent_folder(to, &to_name) : fd_holder();
    if (!to_dir) {
        return -1;
    }
    return renameat(from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str());
}

int unlink_below_home(const std::string &path)
{
    std::string name;
    fd_holder dir = open_parent_folder(path, &name);
    return dir ? unlinkat(dir.get(), name.c_str(), 0) : -1;
}

int stat_below_home(const std::string &path, struct stat *st)
{
    std::string name;
    fd_holder dir = open_parent_folder(path, &name);
    return dir ? fstatat(dir.get(), name.c_str(), st, AT_SYMLINK_NOFOLLOW) : -1;
}

bool home_refused()
{
    return s_home_refused.load();
}

namespace {

// mkdir of a missing folder, 0 also when someone made it meanwhile; the
// folders made are added to *made.
int make_one(int dir_fd, const char *name, const std::string &path, std::vector<std::string> *made)
{
    if (mkdirat(dir_fd, name, 0755) == 0) {
        if (made) {
            made->push_back(path);
        }
        return 0;
    }
    return errno == EEXIST ? 0 : -1;
}

// Every missing folder of a trusted path, by path, from the outside in.
fd_holder make_trusted(const std::string &path, std::string *failed, std::vector<std::string> *made)
{
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        struct stat st;
        if (stat(prefix.c_str(), &st) != 0 && make_one(AT_FDCWD, prefix.c_str(), prefix, made) != 0) {
            *failed = prefix;
            return fd_holder();
        }
        if (slash == std::string::npos) {
            break;
        }
    }
    fd_holder dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        *failed = path;
    }
    return dir;
}

}  // namespace

fd_holder make_folders(const std::string &path, std::string *replaced, std::string *failed,
                       std::vector<std::string> *made)
{
    const std::string trusted = car_path(k_trusted_folder);
    const std::string home = car_path(k_car_home);
    std::size_t start = below_home(path, trusted);
    if (start == std::string::npos) {
        return make_trusted(path, failed, made);
    }
    fd_holder dir = make_trusted(trusted, failed, made);
    while (dir && start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string part = path.substr(start, end - start);
        const std::string reached = path.substr(0, end);
        start = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            *failed = reached;
            errno = EACCES;
            return fd_holder();
        }
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        fd_holder next(openat(dir.get(), part.c_str(), flags));
        if (!next && errno == ENOENT && make_one(dir.get(), part.c_str(), reached, made) == 0) {
            next.reset(openat(dir.get(), part.c_str(), flags));
        }
        struct stat st;
        if (!next && fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
            const char *what = S_ISLNK(st.st_mode) ? "a link" : "not a folder";
            if (is_home_or_above(reached, home)) {
                // the home is the desktop account's to put in place, never ours to replace
                tell_home_refused(reached, S_ISLNK(st.st_mode) ? "a symbolic link" : "not a folder");
                errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
                *failed = reached;
                return fd_holder();
            }
            // Below the home a link, a file or a FIFO in a folder's place is
            // removed by name (what a link names is untouched) and the folder made.
            if (unlinkat(dir.get(), part.c_str(), 0) == 0 || errno == ENOENT) {
                *replaced = reached + " is " + what;
                if (make_one(dir.get(), part.c_str(), reached, made) == 0) {
                    next.reset(openat(dir.get(), part.c_str(), flags));
                }
            }
        }
        if (!next) {
            *failed = reached;
            return next;
        }
        if (reached == home) {
            home_reached();
        }
        dir = std::move(next);
    }
    return dir;
}
