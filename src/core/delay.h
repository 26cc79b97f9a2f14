// Sleeps of the whole system. Each sleeps once through nanosleep; a signal ends
// the sleep early and it is not resumed.
#pragma once

#include <cstdint>

void delay_ms(int ms);  // 0..999 ms: the value is not split into seconds
void delay_s(int s);
void delay_us(int us);  // 0..999999 us

struct timespec;
// For a fixed period: moves next (CLOCK_MONOTONIC) on by ms and sleeps until then,
// through interruptions. When that time has already passed (the thread was held
// up for more than a period), next becomes now and there is no sleep: the missed
// periods are dropped, not caught up in a burst.
void delay_until_ms(struct timespec &next, int ms);
void delay_until_us(struct timespec &next, std::int64_t us);

// The pauses of whole seconds in the procedures (the waits for the id file and the
// pause after the model set-up, the Wi-Fi settles of a change and of the start-up
// check, the pause between the sound-routing commands) all go through this
// pointer; delay_s by default. Tests replace it.
extern void (*g_sleep_s)(int s);
