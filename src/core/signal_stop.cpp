#include "core/signal_stop.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "control/devcontrol_common.h"
#include "control/device_init.h"
#include "core/delay.h"
#include "core/shared_state.h"
#include "media/browser_open.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_session_loop.h"

namespace {

// A command already being handled on the MQTT thread when the signal came may
// still write its output after the first stop; the second stop, this long
// after, puts that back to neutral too.
constexpr int k_second_stop_after_ms = 20;

// How long a crash handler waits for the stop thread to finish before it writes
// the neutral values itself.
constexpr int k_crash_wait_ms = 2000;
constexpr int k_crash_wait_step_ms = 10;

// Signals whose default action ends the process and that arrive from outside
// (kill, the terminal, timers, resource limits): taken by the stop thread.
constexpr int k_terminating_signals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT,
    SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
};

// Job-control signals, whose default action stops the process: a vehicle's
// controller is no shell job, and a stopped one would leave a motor running with
// the idle stop frozen. The stop thread puts the outputs to neutral and the
// process runs on (they stay blocked, so none of them ever stops it).
constexpr int k_job_control_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// Signals a fault raises in the thread that caused it; they cannot wait for
// another thread, so a handler of their own puts the outputs to neutral.
constexpr int k_crash_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// The stop thread, once it runs; crash signals sent from outside are handed to it.
pthread_t s_stop_thread;
std::atomic<bool> s_stop_thread_running{false};
// A crash signal handed over to the stop thread; it wakes the thread with SIGTERM.
std::atomic<int> s_forwarded_signal{0};
// ... and whether it came from a real fault, which its own thread then raises again.
std::atomic<bool> s_forwarded_fault{false};
// Set once the outputs are at neutral on the way out.
std::atomic<bool> s_neutral_done{false};
std::atomic<bool> s_crash_handled{false};

struct sigaction s_previous_action[NSIG];

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : k_terminating_signals) {
        sigaddset(&set, sig);
    }
    for (int sig : k_job_control_signals) {
        sigaddset(&set, sig);
    }
    // the real-time signals end the process by default too
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
        sigaddset(&set, sig);
    }
    return set;
}

// The signal's own default action, from this thread: the process ends with it
// (and a core where the default makes one), so its exit status names it.
[[noreturn]] void die_by(int sig)
{
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
}

bool is_job_control(int sig)
{
    for (int job : k_job_control_signals) {
        if (sig == job) {
            return true;
        }
    }
    return false;
}

// The outputs to neutral, twice (see k_second_stop_after_ms); the idle count's
// lock held, as the ticker holds it for its own stop.
void outputs_to_neutral()
{
    const int model = g_device_type;
    if (model != 0) {
        device_stop(model);
        delay_ms(k_second_stop_after_ms);
        device_stop(model);
    }
}

// The signal is taken here, on an ordinary thread, by sigwait: no handler runs,
// so locking and logging are safe.
void *thread_signal_stop(void *)
{
    sigset_t set = stop_signals();
    int sig = 0;
    for (;;) {
        while (sigwait(&set, &sig) != 0) {
        }
        if (!is_job_control(sig) || s_forwarded_signal.load() != 0) {
            break;
        }
        pthread_mutex_lock(&g_exit_count_mutex);
        outputs_to_neutral();
        pthread_mutex_unlock(&g_exit_count_mutex);
        my_zlog_warn("收到信号%d,输出已回到中位,信号已忽略", sig);
    }
    bool fault = false;
    if (const int forwarded = s_forwarded_signal.exchange(0); forwarded != 0) {
        sig = forwarded;
        fault = s_forwarded_fault;
    }
    g_stop_requested = true;

    pthread_mutex_lock(&g_exit_count_mutex);
    outputs_to_neutral();
    if (!fault) {
        camera_browser_end();  // the browser would outlive the controller
    }
    my_zlog_info("收到信号%d,输出已回到中位,程序退出", sig);
    std::fflush(stdout);
    std::fflush(stderr);
    s_neutral_done = true;
    if (fault) {
        // the faulting thread raises its signal again now and ends the process
        for (;;) {
            pause();
        }
    }
    // The other threads are still running: leave without running destructors
    // under their feet. Nothing is buffered in the log.
    if (sig == SIGTERM || sig == SIGINT) {
        // An orderly stop: the broker is told "offline" (bounded waits). Commands
        // that come meanwhile switch nothing on any more (g_stop_requested), so
        // the idle count's lock need not hold the dispatcher up for that long.
        pthread_mutex_unlock(&g_exit_count_mutex);
        mqtt_session_end();
        _exit(0);
    }
    die_by(sig);
}

void sleep_ms_in_handler(int ms)
{
    struct timespec ts = {0, static_cast<long>(ms) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Last resort for a crash. The stop thread does the stop: this handler only hands
// the signal over and waits, with async-signal-safe steps. Sent from outside
// (kill, abort) nothing is broken, and the stop thread ends the process with the
// signal after its log line. For a real fault it only puts the outputs to
// neutral, and this thread raises the signal again. If the stop thread cannot
// help (not running, it is the one that faulted, or it does not come through in
// time), the model's neutral values are written from here with the board calls:
// a walk of the model's constant row, no lock, no log.
void crash_handler(int sig, siginfo_t *info, void *)
{
    const bool sent = info != nullptr && info->si_code <= 0;
    if (!s_crash_handled.exchange(true)) {
        if (s_stop_thread_running && !pthread_equal(pthread_self(), s_stop_thread)) {
            s_forwarded_fault = !sent;
            s_forwarded_signal = sig;
            pthread_kill(s_stop_thread, SIGTERM);
            for (int waited = 0; waited < k_crash_wait_ms && !(!sent && s_neutral_done);
                 waited += k_crash_wait_step_ms) {
                sleep_ms_in_handler(k_crash_wait_step_ms);
            }
        }
        const int model = g_device_type.load();
        if (!s_neutral_done && model != 0) {
            device_stop(model);
            s_neutral_done = true;
        }
    }
    // A real fault goes on to whatever handled it before (the default, or a
    // sanitizer's report); a sent signal to its default action.
    if (sent) {
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigaction(sig, &dfl, nullptr);
    } else {
        sigaction(sig, &s_previous_action[sig], nullptr);
    }
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    // a fault returns to the instruction that caused it and faults again
}

void install_crash_handler()
{
    struct sigaction action = {};
    action.sa_sigaction = crash_handler;
    action.sa_flags = SA_SIGINFO;
    sigfillset(&action.sa_mask);
    for (int sig : k_crash_signals) {
        sigaction(sig, &action, &s_previous_action[sig]);
    }
}

}  // namespace

int signal_stop_init(void)
{
    install_crash_handler();
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, thread_signal_stop, nullptr) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        my_zlog_error("停止信号线程创建失败");
        return -1;
    }
    s_stop_thread = thread;
    s_stop_thread_running = true;
    pthread_detach(thread);
    return 0;
}
