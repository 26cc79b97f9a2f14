// Sleeps of the whole system. Each sleeps once through nanosleep; a signal ends
// the sleep early and it is not resumed.
#pragma once

void delay_ms(int ms);  // 0..999 ms: the value is not split into seconds
void delay_s(int s);
void delay_us(int us);  // 0..999999 us

// The pauses of whole seconds in the procedures (the waits for the id file and the
// pause after the model set-up, the Wi-Fi settles of a change and of the start-up
// check, the pause between the sound-routing commands) all go through this
// pointer; delay_s by default. Tests replace it.
extern void (*g_sleep_s)(int s);
