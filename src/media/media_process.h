// Children of the media units (the player, the sound-routing commands, the
// browser and the window commands): started from an argument list, the program
// looked up on PATH, never through a shell's reading of outside values.
#pragma once

#include <sys/types.h>

// Starts argv[0] with the arguments argv (ended by a null). Standard input is
// /dev/null; standard output is out_fd when it is >= 0, else the controller's own;
// standard error is always the controller's. The child begins with an empty signal
// mask and the default dispositions, whatever the calling thread blocks (the stop
// signals are blocked in every worker thread). 0 with the child's id in *pid, or
// the error number of the failed start (ENOENT for a program not on PATH).
int media_spawn(pid_t *pid, char *const argv[], int out_fd = -1);

// Waits for the child to end, through interrupted waits: its raw wait status, or
// -1 when it cannot be waited for.
int media_wait(pid_t pid);

// Like media_wait, but wakes every tick_ms to call on_tick while the child runs;
// returns as soon as the child ends, not at the next tick.
int media_wait_ticking(pid_t pid, int tick_ms, void (*on_tick)(void));
