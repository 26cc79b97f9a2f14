#pragma once

// The process from its first step to its last: settings, then the start-up
// sequence, the worker threads and (if they ever end) the shutdown. Returns the
// process's exit status: 0, 2 for a bad setting, or the failed step's negative code.
int car_main(void);
