// Simulated board: the trace file named by CAR_SIM_TRACE.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim_internal.h"

namespace sim::detail {

void Trace::open_from_env()
{
    close();
    const char* path = std::getenv("CAR_SIM_TRACE");
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    fd_ = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        std::fprintf(stderr, "CAR_SIM_TRACE: cannot open %s: %s\n", path, std::strerror(errno));
    }
}

void Trace::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void Trace::line(const char* name, int argc, const long long* args) const
{
    if (fd_ < 0) {
        return;
    }
    struct timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);

    // The longest line: 20 digits of seconds, a name of 13, three 20-digit arguments.
    char text[160];
    int len = std::snprintf(text, sizeof text, "%lld.%06ld %s", static_cast<long long>(wall.tv_sec),
                            wall.tv_nsec / 1000, name);
    for (int i = 0; i < argc; ++i) {
        len += std::snprintf(text + len, sizeof text - static_cast<size_t>(len), " %lld", args[i]);
    }
    text[len++] = '\n';

    // One write per line: with O_APPEND the lines of different threads never mix.
    ssize_t rc;
    do {
        rc = ::write(fd_, text, static_cast<size_t>(len));
    } while (rc < 0 && errno == EINTR);
}

}  // namespace sim::detail
