// Starting a child and waiting for it: the half of the child-process unit that
// a build without real processes (the fuzz targets) replaces.
#include "core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "core/delay.h"
#include "core/settings.h"

extern char **environ;

namespace {

// A posix_spawn attribute and file-action set for one start, released on every path.
struct spawn_setup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;

    spawn_setup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
            sigaddset(&defaults, sig);
        }
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~spawn_setup()
    {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    spawn_setup(const spawn_setup &) = delete;
    spawn_setup &operator=(const spawn_setup &) = delete;
};

// What a child reads: nothing.
void set_standard_input(spawn_setup &setup)
{
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
}

// The environment every child gets: the controller's own without its settings,
// which no tool needs and which hold the broker and Wi-Fi passwords. The process
// environment changes only during start-up, before any thread starts a child.
std::vector<char *> child_environment()
{
    std::vector<char *> env;
    for (char **entry = environ; *entry; ++entry) {
        if (!is_setting_entry(*entry)) {
            env.push_back(*entry);
        }
    }
    env.push_back(nullptr);
    return env;
}

// A child starts with standard input, output and error only: the broker's
// session, the log, the board lock and every other descriptor of the controller
// stay here, whatever flag they were opened with. Added after every other
// action, so a pipe end already moved to 1 or 2 is closed at its old number.
// glibc's closefrom action is close_range(3, ~0U, 0) in the child (a walk of
// /proc/self/fd on a kernel without it); a C library without the action gets
// one close per possible descriptor, up to the process's limit.
void close_the_rest(spawn_setup &setup)
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#else
    rlimit limit{};
    rlim_t highest = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        highest = limit.rlim_cur;
    }
    for (rlim_t fd = 3; fd < highest; ++fd) {
        posix_spawn_file_actions_addclose(&setup.actions, static_cast<int>(fd));
    }
#endif
}

}  // namespace

child_process::child_process(const std::vector<std::string> &argv, child_output mode)
{
    if (argv.empty()) {
        start_error_ = EINVAL;
        return;
    }
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);

    spawn_setup setup;
    set_standard_input(setup);
    int pipe_fds[2] = {-1, -1};
    if (mode == child_output::capture || mode == child_output::capture_stdout) {
        // close-on-exec: another child started meanwhile must not hold our write end
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
            start_error_ = errno;
            return;
        }
        posix_spawn_file_actions_adddup2(&setup.actions, pipe_fds[1], 1);
        if (mode == child_output::capture) {
            posix_spawn_file_actions_adddup2(&setup.actions, pipe_fds[1], 2);
        }
    } else if (mode == child_output::discard) {
        posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
    }

    close_the_rest(setup);

    pid_t pid = -1;
    const std::vector<char *> env = child_environment();
    const int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), env.data());
    if (pipe_fds[1] >= 0) {
        close(pipe_fds[1]);
    }
    if (rc != 0) {
        start_error_ = rc;
        if (pipe_fds[0] >= 0) {
            close(pipe_fds[0]);
        }
        return;
    }
    pid_ = pid;
    if (pipe_fds[0] >= 0) {
        out_ = fdopen(pipe_fds[0], "re");
        if (out_ == nullptr) {
            close(pipe_fds[0]);
        }
    }
}

int child_process::wait()
{
    close_output();
    if (pid_ > 0) {
        int status = 0;
        pid_t r;
        while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        record(r == pid_ ? status : -1);
    }
    return status_;
}

int child_process::wait_ticking(int tick_ms, void (*on_tick)(void))
{
    close_output();
    if (pid_ <= 0) {
        return status_;
    }
    int pidfd = -1;
#ifdef SYS_pidfd_open
    pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
#endif
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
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
    return record(status);
}

bool child_reaped(pid_t pid)
{
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    return r != 0;
}
