// Starting and waiting in the fuzz build: the same interface, but no process is
// ever started. Each start asks the target's tool table what the tool would
// print and return; the output is served from memory, so a fuzz run neither
// forks thousands of times a second nor runs a real nmcli, player or reboot.
// Reading the output, the recorded result and the reboot are the controller's own.
#include "core/child_process.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/fuzz_env.h"

namespace {

// A positive number that no real child has; wait() never asks the kernel for it.
constexpr pid_t k_stand_in_pid = 0x7fff0000;

FILE *memory_file(const std::string &text)
{
    const int fd = memfd_create("fuzz-tool-output", MFD_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    if (!fuzz_write_all(fd, text)) {
        close(fd);
        return nullptr;
    }
    lseek(fd, 0, SEEK_SET);
    FILE *file = fdopen(fd, "r");
    if (file == nullptr) {
        close(fd);
    }
    return file;
}

}  // namespace

child_process::child_process(const std::vector<std::string> &argv, child_output mode)
{
    if (argv.empty()) {
        start_error_ = EINVAL;
        return;
    }
    const tool_answer answer = fuzz_tool_answer(argv);
    if (!answer.starts) {
        start_error_ = ENOENT;
        return;
    }
    pid_ = k_stand_in_pid;
    status_ = answer.exit_code & 0xff;  // what wait() will report
    if (mode == child_output::capture || mode == child_output::capture_stdout) {
        out_ = memory_file(answer.output);
    }
}

int child_process::wait()
{
    close_output();
    if (pid_ > 0) {
        record(status_ << 8);
    }
    return status_;
}

int child_process::wait_ticking(int, void (*on_tick)(void))
{
    close_output();
    if (pid_ <= 0) {
        return status_;
    }
    on_tick();
    return record(status_ << 8);
}

bool child_reaped(pid_t) { return true; }
