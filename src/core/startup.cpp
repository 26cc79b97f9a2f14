#include "core/startup.h"

#include <wiringPi.h>

#include <cstdio>

#include "core/pthread_open.h"
#include "core/settings.h"
#include "modules/logger/mylog.h"

int car_main(void)
{
    // Under systemd standard output is a pipe to the journal: one line at a time,
    // so the few texts printed there show up when they happen.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    if (settings_load() != 0) {
        return 2;
    }

    int rc = mylog_init();
    if (rc != 0) {
        my_zlog_error("日志初始化失败，错误代码：%d", rc);
        return -1;
    }
    if (wiringPiSetup() == -1) {
        my_zlog_fatal("WiringPi setup failed!");
        return -2;
    }
    if (thread_start_init(thread_exit_time, thread_mqtt_beat, thread_open_browser, thread_mqtt_reconnect,
                          thread_time_calculation, thread_play_mp3) != 0) {
        my_zlog_warn("多线程初始化失败");
        return -7;
    }
    thread_end_close();
    my_zlog_info("程序关闭成功");
    my_log_close();
    return 0;
}
