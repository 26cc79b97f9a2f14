#include "core/board_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/settings.h"

namespace {

constexpr std::string_view k_lock_folder = "/run/car-master";
constexpr std::string_view k_lock_name = "lock";

// Kept open for the life of the process: closing it would free the lock.
int s_lock_fd = -1;

// The lock folder below CAR_ROOT, each missing level made (root's alone when
// the service's umask applies). The levels above CAR_ROOT must exist.
bool make_lock_folder(const char *program)
{
    std::string path = g_settings.root;
    std::string_view rest = k_lock_folder;
    while (!rest.empty()) {
        const std::size_t next = rest.find('/', 1);
        path.append(rest.substr(0, next));
        rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "%s: cannot make the lock folder %s: %s\n", program, path.c_str(),
                         std::strerror(errno));
            return false;
        }
    }
    return true;
}

// "pid 1234, car-master" from what the holder wrote into the file and what
// /proc says of it; "pid unknown" while the holder has not written it yet.
std::string describe_holder(int fd)
{
    char text[32] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    long pid = 0;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9' && pid < 100000000; ++i) {
        pid = pid * 10 + (text[i] - '0');
    }
    if (pid <= 0) {
        return "pid unknown";
    }
    std::string who = "pid " + std::to_string(pid);
    if (std::FILE *comm = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re")) {
        char name[64] = {};
        if (std::fgets(name, sizeof name, comm) != nullptr) {
            name[std::strcspn(name, "\n")] = '\0';
            who += ", ";
            who += name;
        }
        std::fclose(comm);
    }
    return who;
}

}  // namespace

std::string board_lock_path(void)
{
    std::string path = car_path(k_lock_folder);
    path.push_back('/');
    path.append(k_lock_name);
    return path;
}

board_lock_result board_lock_take(const char *program)
{
    if (s_lock_fd >= 0) {
        return board_lock_result::taken;
    }
    if (!make_lock_folder(program)) {
        return board_lock_result::unavailable;
    }
    const std::string path = board_lock_path();
    // Never through a link put in its place; a FIFO there is not waited on.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = fd < 0 ? errno : EINVAL;
        if (fd >= 0) {
            close(fd);
        }
        std::fprintf(stderr, "%s: cannot open the board lock %s: %s\n", program, path.c_str(), std::strerror(err));
        return board_lock_result::unavailable;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) {
            std::fprintf(stderr, "%s: another controller drives this board (%s; lock %s)\n", program,
                         describe_holder(fd).c_str(), path.c_str());
            close(fd);
            return board_lock_result::held_by_other;
        }
        close(fd);
        std::fprintf(stderr, "%s: cannot lock %s: %s\n", program, path.c_str(), std::strerror(err));
        return board_lock_result::unavailable;
    }
    // Who holds it, for the one that is refused.
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // the lock holds all the same; the refused one only cannot name this process
    }
    s_lock_fd = fd;
    return board_lock_result::taken;
}
