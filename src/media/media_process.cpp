#include "media/media_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "core/delay.h"
#include "core/spawn_setup.h"

extern char **environ;

int media_spawn(pid_t *pid, char *const argv[], int out_fd)
{
    spawn_setup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&setup.actions, out_fd, 1);
    }
    return posix_spawnp(pid, argv[0], &setup.actions, &setup.attr, argv, environ);
}

int media_wait(pid_t pid)
{
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, 0) == pid) {
            return status;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

int media_wait_ticking(pid_t pid, int tick_ms, void (*on_tick)(void))
{
    // The end of the child wakes the wait at once (a pidfd turns readable), so a
    // browser is started again 200 ms after it ends, not up to a tick later.
    int pidfd = -1;
#ifdef SYS_pidfd_open
    pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            break;
        }
        if (r < 0 && errno != EINTR) {
            status = -1;
            break;
        }
        on_tick();
        if (pidfd >= 0) {
            pollfd ready{pidfd, POLLIN, 0};
            poll(&ready, 1, tick_ms);
        } else {
            delay_ms(tick_ms);  // a kernel without pidfds: the end is seen at the next tick
        }
    }
    if (pidfd >= 0) {
        close(pidfd);
    }
    return status;
}
