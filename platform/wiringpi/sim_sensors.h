// Simulated board: the quantities its chips measure, from the CAR_SIM_SENSORS
// file or from sim::set_sensors. Not for tests; they use sim_board.h.
//
// Safe from any thread: the values have a lock of their own, taken after the
// board's lock when a chip asks (chips run with the board's lock held).
#pragma once

#include "sim_board.h"

namespace sim::detail {

// The values now. Looks at the file first: it is read again when its
// modification time (or size, or inode) differs from the last read; a
// missing file, or one that is not a JSON object, keeps the last values.
// Costs one stat(2); chips call it once per address byte that names them.
SensorValues sensors_refresh();

// The values as last refreshed, without looking at the file.
SensorValues sensors_last();

// Back to the defaults; the file counts as unread. Every chip calls it
// from its power_on, so calling it twice is harmless.
void sensors_power_on();

}  // namespace sim::detail
