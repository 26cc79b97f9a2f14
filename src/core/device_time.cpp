/*
 * Joins gettimeofday's seconds and microseconds into one millisecond count, dropping any fraction
 * of a millisecond.
 */
#include "core/device_time.h"

#include <sys/time.h>

#include <cstdio>

int64_t get_current_time_millis(void)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        std::perror("gettimeofday error");
        return -1;
    }
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}
