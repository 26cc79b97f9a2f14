// Stopping the service: SIGTERM or SIGINT puts the current model's outputs to
// neutral and ends the process with status 0, so a stopped service never leaves
// a motor running.
#pragma once

// Blocks SIGTERM and SIGINT in the calling thread (and so in every thread created
// after it) and starts the thread that waits for them. 0, or -1 when that thread
// cannot be created (the signals then keep their default action).
int signal_stop_init(void);
