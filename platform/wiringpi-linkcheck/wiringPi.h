/* Link check: the WiringPi calls the controller makes, as the board's variant
 * documents them (pwmSetClock and pwmSetRange take the pin first). The
 * CAR_WIRINGPI_LINKCHECK build compiles and links against this to prove the
 * vehicle build links; it drives no board. */
#ifndef CAR_LINKCHECK_WIRINGPI_H
#define CAR_LINKCHECK_WIRINGPI_H

#ifdef __cplusplus
extern "C" {
#endif

#define INPUT 0
#define OUTPUT 1
#define PWM_OUTPUT 2

#define LOW 0
#define HIGH 1

int wiringPiSetup(void);
void pinMode(int pin, int mode);
void digitalWrite(int pin, int value);
int digitalRead(int pin);
void pwmWrite(int pin, int value);
void pwmSetClock(int pin, int divisor);
void pwmSetRange(int pin, unsigned int range);
void delay(unsigned int howLong);
void delayMicroseconds(unsigned int howLong);

#ifdef __cplusplus
}
#endif

#endif
