/*
 * Configures both hardware PWM outputs alike, with the caller's range scaling every later duty.
 */
#include "control/gpio_init.h"

#include <wiringPi.h>

void hardware_pwm_setup(unsigned range)
{
    pinMode(k_pwm_pin_a, PWM_OUTPUT);
    pinMode(k_pwm_pin_b, PWM_OUTPUT);
    pwmSetClock(k_pwm_pin_a, k_pwm_clock);
    // Duty 75 is 7.5% of range 1000 but about 7.3% of 1024.
    pwmSetRange(k_pwm_pin_a, range);
    pwmSetClock(k_pwm_pin_b, k_pwm_clock);
    pwmSetRange(k_pwm_pin_b, range);
}

void physics_pwm_init(void)
{
    hardware_pwm_setup(k_drive_pwm_range);
}
