#pragma once

#include <cstdint>

// Wall-clock milliseconds since the Unix epoch; -1 (after perror "gettimeofday error")
// when the clock cannot be read.
int64_t get_current_time_millis(void);
