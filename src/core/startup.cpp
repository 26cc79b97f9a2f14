#include "core/startup.h"

#include <wiringPi.h>

#include <cstdio>

#include "control/devcontrol_common.h"
#include "control/device_init.h"
#include "core/board_lock.h"
#include "core/child_process.h"
#include "core/pthread_open.h"
#include "core/service_notify.h"
#include "core/settings.h"
#include "core/signal_stop.h"
#include "core/version.h"
#include "identity/device_identity.h"
#include "media/audioplay.h"
#include "media/browser_open.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_session_loop.h"
#include "network/http_request.h"
#include "sensors/INA226.h"
#include "sensors/softiic.h"

int car_main(void)
{
    // Under systemd standard output is a pipe to the journal: one line at a time,
    // so the few texts printed there show up when they happen.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("car-master %s\n", car_version());

    if (settings_load() != 0) {
        return 2;
    }
    // Before the first log record and the board's set-up: a second controller
    // on the same board ends here without touching an output.
    if (board_lock_take("car-master") != board_lock_result::taken) {
        return k_exit_board_locked;
    }
    service_notify_init();

    int rc = mylog_init();
    if (rc != 0) {
        my_zlog_error("日志初始化失败，错误代码：%d", rc);
        return -1;
    }
    // From here on a stop signal puts the outputs to neutral before the process ends.
    signal_stop_init();
    if (wiringPiSetup() == -1) {
        my_zlog_fatal("WiringPi setup failed!");
        return -2;
    }
    if (audio_init() != 0) {
        my_zlog_warn("audio初始化有问题");
    }
    if (device_id_file_init() != 0) {
        my_zlog_error("设备id读取失败");
        return -3;
    }
    if (device_mqtt_topic_init() != 0) {
        my_zlog_error("设备id判断失败");
        return -4;
    }
    if (request_date() != 0) {
        my_zlog_error("请求数据失败");
        return -5;
    }
    if (softiic_init() != 0) {
        my_zlog_error("软件iic初始化失败");
        return -6;
    }
    if (ina225_init() != 0) {
        // the heartbeat then reads the battery on the ADS1115
        my_zlog_warn("此版本电压没有使用INA226");
    }
    browser_env_init();
    reboot_hooks_set(mqtt_session_end, mqtt_session_resume);
    if (thread_start_init(thread_exit_time, thread_mqtt_beat, thread_open_browser, thread_mqtt_reconnect,
                          thread_time_calculation, thread_play_mp3) != 0) {
        my_zlog_warn("多线程初始化失败");
        return -7;
    }
    thread_end_close();
    device_end_close(g_device_type);
    my_zlog_info("程序关闭成功");
    my_log_close();
    return 0;
}
