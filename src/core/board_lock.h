// One controller per board: two processes writing the same pins (and both
// setting the board up, both sending a heartbeat) would fight over the vehicle.
// The lock is an flock on "/run/car-master/lock" below CAR_ROOT: the service's
// runtime folder, created by root, so the desktop account can neither plant
// the file nor hold it. The kernel releases it when its holder ends, however
// it ends; its descriptor is closed on exec, so a child (the browser, a sound
// player) never keeps it after the controller is gone.
#pragma once

#include <string>

// The lock file, CAR_ROOT applied.
std::string board_lock_path(void);

enum class board_lock_result {
    taken,        // held by this process until it ends; the file holds its pid
    held_by_other,  // another live process holds it: named on standard error
    unavailable,  // the folder or file cannot be made or opened: said on standard error
};

// Takes the lock without waiting, for `program` (the name that starts the
// lines on standard error). Called after the settings are read and before
// anything is logged or the board is set up.
board_lock_result board_lock_take(const char *program);
