// Low-voltage alarm: the battery voltage against the two thresholds of the
// settings service, on the warning indicator, the critical indicator and the buzzer.
#pragma once

#include "control/pin_map.h"  // the alarm's three outputs

// Logs "Mode 1: 执行代码A" and applies alarm_control_open.
void alarm_control(float voltage);

// Sets the three outputs from this reading alone (no hysteresis, no memory),
// comparing it widened to double with the thresholds as they are now:
// at or above the warning threshold all off; from the critical threshold up to
// the warning one the warning indicator ("电压警告"); below the critical
// threshold the critical outputs and the warning indicator ("换电警告").
// A voltage that is not a number changes nothing.
void alarm_control_open(float voltage);

// 1: critical indicator on, and the buzzer when g_enable_buzzer_value is set
// (otherwise the buzzer pin is not written); 0: both off; other states do
// nothing. Returns the state.
int alarm_highest(int state);

// 1: warning indicator on; 0: off; other states do nothing. Returns the state.
int alarm_low(int state);

// Logs the voltage and returns 0; drives no output.
int alarm_control_close(float voltage);
