// Test-only controls of the zlog-compatible logger; the controller never uses them.
#pragma once

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*zlog_sim_clock_fn)(struct timespec *now);

// The clock that stamps records (%d) and decides the day of rotation, so a test
// can cross midnight at once. Null restores the system's real time.
void zlog_sim_set_clock(zlog_sim_clock_fn fn);

// Records the files have dropped (no room, or no file) since zlog_init.
unsigned long long zlog_sim_dropped_records(void);

#ifdef __cplusplus
}
#endif
