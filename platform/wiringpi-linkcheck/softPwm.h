/* Link check: the software PWM calls the controller makes. */
#ifndef CAR_LINKCHECK_SOFTPWM_H
#define CAR_LINKCHECK_SOFTPWM_H

#ifdef __cplusplus
extern "C" {
#endif

int softPwmCreate(int pin, int initialValue, int pwmRange);
void softPwmWrite(int pin, int value);

#ifdef __cplusplus
}
#endif

#endif
