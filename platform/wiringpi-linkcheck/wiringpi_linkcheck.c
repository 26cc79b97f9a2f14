/* Link check: one definition of every WiringPi call the controller makes and of
 * nothing else, so a link against this library fails when the controller
 * starts calling something new. It drives no pins: should it ever be loaded
 * in place of the board's library, wiringPiSetup fails and says why, and the
 * controller stops at its WiringPi start-up step instead of running blind. */
#include "softPwm.h"
#include "wiringPi.h"

#include <stdio.h>

int wiringPiSetup(void)
{
    fputs("libwiringPi.so: this is the link-check library, not a board's WiringPi\n", stderr);
    return -1;
}

void pinMode(int pin, int mode)
{
    (void)pin;
    (void)mode;
}

void digitalWrite(int pin, int value)
{
    (void)pin;
    (void)value;
}

int digitalRead(int pin)
{
    (void)pin;
    return LOW;
}

void pwmWrite(int pin, int value)
{
    (void)pin;
    (void)value;
}

void pwmSetClock(int pin, int divisor)
{
    (void)pin;
    (void)divisor;
}

void pwmSetRange(int pin, unsigned int range)
{
    (void)pin;
    (void)range;
}

void delay(unsigned int howLong)
{
    (void)howLong;
}

void delayMicroseconds(unsigned int howLong)
{
    (void)howLong;
}

int softPwmCreate(int pin, int initialValue, int pwmRange)
{
    (void)pin;
    (void)initialValue;
    (void)pwmRange;
    return -1;
}

void softPwmWrite(int pin, int value)
{
    (void)pin;
    (void)value;
}
