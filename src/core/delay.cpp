#include "core/delay.h"

#include <time.h>

void (*g_sleep_s)(int s) = delay_s;

void delay_ms(int ms)
{
    struct timespec ts;
    ts.tv_sec = 0;
    ts.tv_nsec = static_cast<long>(ms * 1000000);
    nanosleep(&ts, nullptr);
}

void delay_s(int s)
{
    struct timespec ts;
    ts.tv_sec = s;
    ts.tv_nsec = 0;
    nanosleep(&ts, nullptr);
}

void delay_us(int us)
{
    struct timespec ts;
    ts.tv_sec = 0;
    ts.tv_nsec = static_cast<long>(us) * 1000;
    nanosleep(&ts, nullptr);
}
