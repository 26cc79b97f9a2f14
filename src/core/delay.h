// Sleeps of the whole system. Each sleeps once through nanosleep; a signal ends
// the sleep early and it is not resumed.
#pragma once

void delay_ms(int ms);  // 0..999 ms: the value is not split into seconds
void delay_s(int s);
void delay_us(int us);  // 0..999999 us
