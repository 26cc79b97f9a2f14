#include "core/signal_stop.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "control/devcontrol_common.h"
#include "control/device_init.h"
#include "core/delay.h"
#include "core/shared_state.h"
#include "modules/logger/mylog.h"

namespace {

// A command already being handled on the MQTT thread when the signal came may
// still write its output after the first stop; the second stop, this long
// after, puts that back to neutral too.
constexpr int k_second_stop_after_ms = 20;

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// The signal is taken here, on an ordinary thread, by sigwait: no handler runs,
// so locking and logging are safe.
void *thread_signal_stop(void *)
{
    sigset_t set = stop_signals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    g_stop_requested = true;

    pthread_mutex_lock(&g_exit_count_mutex);
    int model = g_device_type;
    if (model != 0) {
        device_stop(model);
        delay_ms(k_second_stop_after_ms);
        device_stop(model);
    }
    my_zlog_info("收到信号%d,输出已回到中位,程序退出", sig);
    std::fflush(stdout);
    std::fflush(stderr);
    // The other threads are still running: leave without running destructors
    // under their feet. Nothing is buffered in the log.
    _exit(0);
    return nullptr;
}

}  // namespace

int signal_stop_init(void)
{
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, thread_signal_stop, nullptr) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        my_zlog_error("停止信号线程创建失败");
        return -1;
    }
    pthread_detach(thread);
    return 0;
}
