#pragma once

// The process from its first step to its last: settings, then the start-up
// sequence, the worker threads and (if they ever end) the shutdown. Returns the
// process's exit status: 0, 2 for a bad setting, 3 when another controller holds
// the board (or its lock cannot be taken), or the failed step's negative code.
int car_main(void);

inline constexpr int k_exit_board_locked = 3;
