/* The WiringPi calls the controller makes, as the board's variant documents
 * them (pwmSetClock and pwmSetRange take the pin first). The simulated board and
 * the link-check library both implement exactly these; a vehicle build compiles
 * against the board's own wiringPi.h instead. */
#ifndef CAR_WIRINGPI_API_WIRINGPI_H
#define CAR_WIRINGPI_API_WIRINGPI_H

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
