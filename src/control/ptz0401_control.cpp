#include "control/ptz0401_control.h"

#include <wiringPi.h>

#include <algorithm>
#include <cstdio>

#include "control/gpio_init.h"

float Initial_value = 90.0f;

namespace {

constexpr int k_pan_pin = k_pwm_pin_b;
constexpr int k_tilt_pin = k_pwm_pin_a;

constexpr unsigned k_servo_pwm_range = 1024;  // counts per 20 ms frame

// The servos turn 0..270 degrees for a pulse of 0.5..2.5 ms.
constexpr int k_servo_max_deg = 270;
constexpr double k_servo_ms_per_deg = 2.0 / 270;
constexpr double k_servo_min_pulse_ms = 0.5;
constexpr float k_frame_ms = 20.0f;
constexpr float k_frame_counts = 1024.0f;

constexpr int k_step_deg = 3;
constexpr int k_pan_min_deg = 30;
constexpr int k_pan_max_deg = 150;
constexpr int k_tilt_min_deg = 70;
constexpr int k_tilt_max_deg = 110;

// Current angles of the two servos; written by the steps on the message thread.
// The idle stop's re-centring does not touch them, so the next step continues
// from the stored angle.
int val_change = 90;   // pan
int val_up_down = 90;  // tilt

void ptz_write(int pin, int angle)
{
    const int count = calculate_duty_cycle(calculate_pulse_width(angle));
    std::printf("%d\n", count);
    pwmWrite(pin, count);
}

}  // namespace

float calculate_pulse_width(int angle)
{
    angle = std::clamp(angle, 0, k_servo_max_deg);
    return static_cast<float>(angle * k_servo_ms_per_deg + k_servo_min_pulse_ms);
}

int calculate_duty_cycle(float pulse_ms)
{
    return static_cast<int>(pulse_ms / k_frame_ms * k_frame_counts);
}

void pwm_PTZ_hz(void)
{
    hardware_pwm_setup(k_servo_pwm_range);  // tilt on pin 21 first, then pan on pin 2
}

void PTZ_pwm_init(void)
{
    const int angle = static_cast<int>(Initial_value);
    const int count = calculate_duty_cycle(calculate_pulse_width(angle));
    pwmWrite(k_tilt_pin, count);
    pwmWrite(k_pan_pin, count);
}

void PTZ_pwm_left(void)
{
    val_change -= k_step_deg;
    if (val_change <= k_pan_min_deg) {
        val_change = k_pan_min_deg;
    }
    ptz_write(k_pan_pin, val_change);
}

void PTZ_pwm_right(void)
{
    val_change += k_step_deg;
    if (val_change > k_pan_max_deg - 1) {
        val_change = k_pan_max_deg;
    }
    ptz_write(k_pan_pin, val_change);
}

void PTZ_pwm_up(void)
{
    val_up_down += k_step_deg;
    if (val_up_down > k_tilt_max_deg - 1) {
        val_up_down = k_tilt_max_deg;
    }
    ptz_write(k_tilt_pin, val_up_down);
}

void PTZ_pwm_down(void)
{
    val_up_down -= k_step_deg;
    if (val_up_down <= k_tilt_min_deg) {
        val_up_down = k_tilt_min_deg;
    }
    ptz_write(k_tilt_pin, val_up_down);
}

void PTZ_pwm_change(device_valt_t *valt)
{
    if (valt->val == 0) {
        return;
    }
    switch (valt->mode) {
    case 1: PTZ_pwm_up(); break;
    case 2: PTZ_pwm_down(); break;
    case 3: PTZ_pwm_right(); break;
    case 4: PTZ_pwm_left(); break;
    default: break;
    }
}
