// Simulated board: the WiringPi calls the controller makes, with the board
// variant's argument order (pwmSetClock and pwmSetRange take the pin first).
// On a vehicle the build links the board's own WiringPi instead of this.
#pragma once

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
void delay(unsigned int how_long_ms);
void delayMicroseconds(unsigned int how_long_us);

#ifdef __cplusplus
}
#endif
