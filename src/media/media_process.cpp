#include "media/media_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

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
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return status;
        }
        if (r < 0 && errno != EINTR) {
            return -1;
        }
        on_tick();
        delay_ms(tick_ms);
    }
}
