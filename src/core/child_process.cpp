// The half of the child-process unit that does not talk to the kernel about
// processes: the captured output, the recorded result, and what is built on
// starting and waiting. Starting and waiting themselves are in child_spawn.cpp.
#include "core/child_process.h"

#include <sys/wait.h>

#include <atomic>
#include <cstring>

#include "modules/logger/mylog.h"

namespace {

int exit_code(int wait_status)
{
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

child_process::~child_process() { wait(); }

std::string child_process::read_at_most(std::size_t max_bytes)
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

void child_process::close_output()
{
    if (out_ != nullptr) {
        // the rest is not looked at, but a child blocked on a full pipe would never end
        char sink[512];
        while (std::fread(sink, 1, sizeof sink, out_) > 0) {
        }
        std::fclose(out_);
        out_ = nullptr;
    }
}

int child_process::record(int wait_status)
{
    wait_status_ = wait_status;
    status_ = wait_status < 0 ? -1 : exit_code(wait_status);
    pid_ = -1;
    return status_;
}

pid_t child_process::release()
{
    if (out_ != nullptr) {
        std::fclose(out_);
        out_ = nullptr;
    }
    const pid_t pid = pid_;
    pid_ = -1;
    return pid;
}

int child_run(const std::vector<std::string> &argv, child_output mode)
{
    child_process child(argv, mode);
    return child.wait();
}

namespace {

std::atomic<void (*)(void)> s_before_reboot{nullptr};
std::atomic<void (*)(void)> s_reboot_refused{nullptr};

}  // namespace

void reboot_hooks_set(void (*before)(void), void (*refused)(void))
{
    s_before_reboot = before;
    s_reboot_refused = refused;
}

int reboot_device(void)
{
    if (void (*before)(void) = s_before_reboot.load()) {
        before();
    }
    child_process sudo({"sudo", "reboot"}, child_output::inherit);
    if (!sudo.started()) {
        my_zlog_error("sudo reboot failed: %s", std::strerror(sudo.start_error()));
    }
    const int rc = sudo.wait();
    void (*refused)(void) = s_reboot_refused.load();
    if (rc != 0 && refused != nullptr) {
        refused();
    }
    return rc;
}
