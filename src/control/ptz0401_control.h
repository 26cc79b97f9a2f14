// Pan-tilt head 0401: a pan servo on pin 2 and a tilt servo on pin 21, moved in
// steps of 3 degrees within fixed limits and centred by the idle stop.
#pragma once

#include "control/devcontrol_common.h"

// Centre angle in degrees, used at set-up and by the idle stop.
extern float Initial_value;

// Servo PWM set-up: both pins in hardware PWM mode, divisor 480, range 1024.
void pwm_PTZ_hz(void);

// Both servos to the centre angle; the stored step angles keep their values.
void PTZ_pwm_init(void);

// 0..270 degrees (clamped) to 0.5..2.5 ms.
float calculate_pulse_width(int angle);
// Pulse width in ms to a count of the 1024-count, 20 ms frame (truncated).
int calculate_duty_cycle(float pulse_ms);

// One step of 3 degrees each; they print the count written, "%d\n", on stdout.
void PTZ_pwm_left(void);   // pan -3, not below 30
void PTZ_pwm_right(void);  // pan +3, not above 150
void PTZ_pwm_up(void);     // tilt +3, not above 110
void PTZ_pwm_down(void);   // tilt -3, not below 70

// Drive change: with a non-zero val, mode 1 up, 2 down, 3 right, 4 left.
void PTZ_pwm_change(device_valt_t *valt);
