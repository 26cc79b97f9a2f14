// Simulated board: software PWM outputs.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int softPwmCreate(int pin, int initial_value, int pwm_range);
void softPwmWrite(int pin, int value);

#ifdef __cplusplus
}
#endif
