#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include "core/startup.h"

int main(void)
{
    // One malloc arena for every thread: the threads allocate little and rarely
    // at once, and an arena per thread would keep its own pages for good.
    mallopt(M_ARENA_MAX, 1);
    int rc = car_main();
    if (rc != 0) {
        // A failed start-up step may leave worker threads running (a thread that
        // could not be created ends start-up after the first ones started): the
        // process ends without running static destructors under their feet.
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(rc & 0xff);
    }
    return 0;
}
