// Stopping the service: every signal whose default action ends the process puts
// the current model's outputs to neutral first, so an ended process never leaves
// a motor running. SIGTERM and SIGINT then end it with status 0; any other ends
// it by its own default action, so the exit status still names it. The
// job-control signals (SIGTSTP, SIGTTIN, SIGTTOU) put the outputs to neutral and
// are then ignored: the process never stops. Signal 32, which the C library keeps
// for itself and no program can handle, ends the process with the outputs as
// they were: under the service, car-neutral covers that end.
#pragma once

// Blocks the terminating signals (SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2,
// SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
// SIGIO, SIGPWR and the real-time signals) and the job-control signals (SIGTSTP,
// SIGTTIN, SIGTTOU) in the calling thread, and so in every
// thread created after it, and starts the thread that waits for them. A crash
// signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) gets a
// last-resort handler that hands it to that thread, which puts the outputs to
// neutral (when the thread cannot, the handler writes the model's neutral values
// with the board calls itself). A real fault is then raised again with the action
// it had before, one sent from outside with its default action. 0, or -1
// when the thread cannot be created (the signals then keep their default action).
int signal_stop_init(void);
