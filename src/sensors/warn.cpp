#include "sensors/warn.h"

#include "control/device_init.h"
#include "modules/logger/mylog.h"
#include "network/http_request.h"

void alarm_control(float voltage)
{
    my_zlog_info("Mode 1: 执行代码A");
    alarm_control_open(voltage);
}

void alarm_control_open(float voltage)
{
    // Widened, a single-precision 10.7 is 10.6999998: a warning with the default
    // threshold, not normal. The comparisons stay in double on purpose.
    const double volts = voltage;
    const double warn = g_warn_voltage_value;
    const double err = g_err_voltage_value;

    // A NaN fails every comparison and so matches no row.
    if (volts >= warn) {
        alarm_highest(0);
        alarm_low(0);
    } else if (volts >= err && volts <= warn) {
        alarm_low(1);
        alarm_highest(0);
        my_zlog_warn("电压警告");
    } else if (volts < err) {
        alarm_highest(1);
        alarm_low(1);
        my_zlog_warn("换电警告");
    }
}

int alarm_highest(int state)
{
    if (state == 1) {
        pin_value(k_alarm_err_pin, 1);
        if (g_enable_buzzer_value) {
            pin_value(k_alarm_buzzer_pin, 1);
        }
    } else if (state == 0) {
        pin_value(k_alarm_err_pin, 0);
        pin_value(k_alarm_buzzer_pin, 0);
    }
    return state;
}

int alarm_low(int state)
{
    if (state == 1) {
        pin_value(k_alarm_warn_pin, 1);
    } else if (state == 0) {
        pin_value(k_alarm_warn_pin, 0);
    }
    return state;
}

int alarm_control_close(float voltage)
{
    my_zlog_debug("未开启警报，读取电压：%.2f", static_cast<double>(voltage));
    return 0;
}
