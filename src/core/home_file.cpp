#include "core/home_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "core/settings.h"
#include "modules/logger/mylog.h"

namespace {

// The part of path below the home, or npos when path is not below it.
std::size_t below_home(const std::string &path, const std::string &home)
{
    if (path.size() > home.size() + 1 && path.compare(0, home.size(), home) == 0 && path[home.size()] == '/') {
        return home.size() + 1;
    }
    return std::string::npos;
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

// What was refused on the way to a file, and why.
struct refusal {
    const char *reason = nullptr;
    std::string where;  // the part of the path that was refused

    void set(const char *why, std::string part)
    {
        reason = why;
        where = std::move(part);
    }
    // Tells the refusal of path once, errno kept; nothing when there was none.
    void tell(const std::string &path) const
    {
        const int err = errno;
        if (reason) {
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
// home; *refused says what was refused, if anything.
fd_holder walk_to_parent(const std::string &path, std::string *name, refusal *refused)
{
    const std::string home = car_path(k_car_home);
    const std::size_t slash = path.rfind('/');
    std::size_t start = below_home(path, home);
    if (path == home) {
        *name = ".";  // the home itself is trusted whole
        return fd_holder(open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (start == std::string::npos || slash == std::string::npos) {
        // trusted up to the last part
        *name = slash == std::string::npos ? path : path.substr(slash + 1);
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        return fd_holder(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    fd_holder dir(open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
        if (!next) {
            const int err = errno;
            struct stat st;
            if (fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                refused->set(S_ISLNK(st.st_mode) ? "a symbolic link in the path" : "a part of the path is no folder",
                             path.substr(0, end));
            }
            errno = err;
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
