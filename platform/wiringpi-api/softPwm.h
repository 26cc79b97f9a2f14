/* The software PWM calls the controller makes (see wiringPi.h beside it). */
#ifndef CAR_WIRINGPI_API_SOFTPWM_H
#define CAR_WIRINGPI_API_SOFTPWM_H

#ifdef __cplusplus
extern "C" {
#endif

int softPwmCreate(int pin, int initialValue, int pwmRange);
void softPwmWrite(int pin, int value);

#ifdef __cplusplus
}
#endif

#endif
