#include "network/wifi_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/spawn_setup.h"
#include "network/device_wifi_change.h"

extern char **environ;

wifi_process::wifi_process(const std::vector<std::string> &argv, wifi_output mode)
{
    if (argv.empty()) {
        return;
    }
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);

    spawn_setup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    int pipe_fds[2] = {-1, -1};
    if (mode == wifi_output::capture) {
        // close-on-exec: another child started meanwhile must not hold our write end
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_adddup2(&setup.actions, pipe_fds[1], 1);
        posix_spawn_file_actions_adddup2(&setup.actions, pipe_fds[1], 2);
    } else if (mode == wifi_output::discard) {
        posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
    }

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    if (pipe_fds[1] >= 0) {
        close(pipe_fds[1]);
    }
    if (rc != 0) {
        if (pipe_fds[0] >= 0) {
            close(pipe_fds[0]);
        }
        return;
    }
    pid_ = pid;
    if (pipe_fds[0] >= 0) {
        out_ = fdopen(pipe_fds[0], "r");
        if (out_ == nullptr) {
            close(pipe_fds[0]);
        }
    }
}

wifi_process::~wifi_process() { wait(); }

std::string wifi_process::read_at_most(std::size_t max_bytes)
{
    std::string text;
    if (out_ == nullptr) {
        return text;
    }
    text.resize(max_bytes);
    const std::size_t n = std::fread(text.data(), 1, max_bytes, out_);
    text.resize(n);
    return text;
}

int wifi_process::wait()
{
    if (out_ != nullptr) {
        // the rest is not looked at, but a child blocked on a full pipe would never end
        char sink[512];
        while (std::fread(sink, 1, sizeof sink, out_) > 0) {
        }
        std::fclose(out_);
        out_ = nullptr;
    }
    if (pid_ > 0) {
        int status = 0;
        pid_t r;
        while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        if (r == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        pid_ = -1;
    }
    return status_;
}

int wifi_run(const std::vector<std::string> &argv, wifi_output mode)
{
    wifi_process child(argv, mode);
    return child.wait();
}

bool nmcli_terse_split(std::string_view line, std::string *first, std::string *rest)
{
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\') {
            ++i;  // the escaped character is part of the value
        } else if (line[i] == ':') {
            *first = nmcli_terse_unescape(line.substr(0, i));
            *rest = std::string(line.substr(i + 1));
            return true;
        }
    }
    return false;
}

std::string nmcli_terse_unescape(std::string_view value)
{
    std::string plain;
    plain.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            ++i;
        }
        plain.push_back(value[i]);
    }
    return plain;
}

char *get_command_output(const char *cmd, char *buffer, std::size_t size)
{
    if (cmd == nullptr || buffer == nullptr || size == 0) {
        return nullptr;
    }
    // A fixed command text without outside values: the shell may read it.
    FILE *fp = popen(cmd, "re");
    if (fp == nullptr) {
        return nullptr;
    }
    if (std::fgets(buffer, static_cast<int>(size), fp) != nullptr) {
        buffer[std::strcspn(buffer, "\n")] = '\0';
    }
    pclose(fp);
    return buffer;
}
