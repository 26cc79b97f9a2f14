// The six worker threads of the process: the top of the house, above every
// subsystem. No subsystem includes it; the counters the threads keep are in
// core/shared_state.h.
#pragma once

#include <pthread.h>

#include "core/shared_state.h"

inline constexpr int k_thread_count = 6;

using thread_entry_t = void *(*)(void *);
using thread_create_fn_t = int (*)(pthread_t *, const pthread_attr_t *, thread_entry_t, void *);

extern pthread_t g_thread[k_thread_count];
extern void *g_args[k_thread_count];

// Thread creation goes through this pointer (pthread_create by default) so that a
// failed creation can be reproduced.
extern thread_create_fn_t g_thread_create;

// Creates the six worker threads in order; 0, or i + 1 when thread i could not be
// created (the threads before it keep running).
int thread_start_init(thread_entry_t t0, thread_entry_t t1, thread_entry_t t2, thread_entry_t t3,
                      thread_entry_t t4, thread_entry_t t5);
// Joins every created thread, in slot order.
void thread_end_close(void);

void *thread_exit_time(void *arg);
void *thread_mqtt_beat(void *arg);
void *thread_open_browser(void *arg);
void *thread_mqtt_reconnect(void *arg);
void *thread_time_calculation(void *arg);
void *thread_play_mp3(void *arg);

// The idle-stop ticker's priority, set by the ticker on itself before its first
// tick: first-in first-out at k_idle_stop_rt_priority, so that no load of
// normal threads delays a stop. Where the process may not (no CAP_SYS_NICE and
// RLIMIT_RTPRIO below it, a unit with RestrictRealtime=yes) it logs one notice
// and the ticker runs at normal priority. 0, or the error of the refusal.
inline constexpr int k_idle_stop_rt_priority = 10;
int thread_exit_time_priority(void);

// One pass of the idle-stop ticker, without its sleep; one 5 ms tick of both
// counters, as the counter thread's clock would count it.
void thread_exit_time_tick(void);
void thread_time_calculation_tick(void);
