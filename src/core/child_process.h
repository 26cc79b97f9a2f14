// Every child process of the controller (the Wi-Fi tools, the sound commands,
// the player, the browser and its window commands, the reboot) is started here:
// from an argument list with the program looked up on PATH, never through a
// shell's reading of outside values. A fixed command text that needs a shell is
// run as "sh -c <text>" by the caller's choice.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// Where a child's standard output and standard error go.
enum class child_output {
    capture,         // both into one pipe that the parent reads (standard error merged)
    capture_stdout,  // standard output into the pipe, standard error the controller's own
    discard,         // both to /dev/null
    inherit,         // the controller's own
};

// One child process. Standard input is /dev/null; the child starts with the
// default signal dispositions and an empty signal mask, whatever the thread that
// starts it had (the stop signals are blocked in every worker thread). The
// destructor drains the pipe and reaps the child unless wait() or release() was
// called, so no zombie and no blocked writer is left behind.
class child_process {
public:
    child_process(const std::vector<std::string> &argv, child_output mode);
    ~child_process();
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;

    bool started() const { return pid_ > 0; }
    // The child's process id while it is looked after, else -1.
    pid_t pid() const { return pid_; }
    // The error number of a failed start (ENOENT for a program not on PATH), else 0.
    int start_error() const { return start_error_; }
    // The captured output, for reading line by line; null unless capturing.
    FILE *output() const { return out_; }
    // At most max_bytes of the captured output (less when the child ends first).
    std::string read_at_most(std::size_t max_bytes);
    // Drops what is left of the output and waits for the end: the exit code,
    // 128 + n for a child ended by signal n, -1 when it never started.
    int wait();
    // As wait(), but calls on_tick every tick_ms while the child runs; returns as
    // soon as the child ends (its pidfd turns readable), not at the next tick.
    int wait_ticking(int tick_ms, void (*on_tick)(void));
    // The raw wait status (an exit code of 1 is 256) once waited for, else -1.
    int wait_status() const { return wait_status_; }
    // Leaves the child running and no longer looks after it: its id, for
    // child_reaped; -1 when it never started.
    pid_t release();

private:
    void close_output();
    int record(int wait_status);

    pid_t pid_ = -1;
    FILE *out_ = nullptr;
    int start_error_ = 0;
    int status_ = -1;
    int wait_status_ = -1;
};

// Runs argv to its end with the given output; the exit code as child_process::wait.
int child_run(const std::vector<std::string> &argv, child_output mode);

// Collects a released child if it has ended, without waiting: true when it is
// gone (ended, or not a child of ours), false while it runs.
bool child_reaped(pid_t pid);

// "sudo reboot", with the controller's output, waited for: the exit code as
// child_process::wait (0 when the reboot was accepted). Every reboot goes
// through here; the caller's next steps run on until the system stops the process.
int reboot_device(void);
// What reboot_device runs just before asking for the reboot, and after a reboot
// that was refused (a non-zero result); either may be null. The start-up sets
// them once, before any worker thread exists: the MQTT session's orderly end,
// so the broker hears "offline" from the vehicle instead of its will, and its
// return.
void reboot_hooks_set(void (*before)(void), void (*refused)(void));
