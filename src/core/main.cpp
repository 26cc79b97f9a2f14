#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include "core/command_line.h"
#include "core/startup.h"

int main(int argc, char **argv)
{
    // --help and --version answer here, before a setting is read or a file touched.
    if (int status = command_line_answer(argc, argv); status >= 0) {
        return status;
    }
    // One malloc arena for every thread: the threads allocate little and rarely
    // at once, and an arena per thread would keep its own pages for good.
    mallopt(M_ARENA_MAX, 1);
    // Fixed thresholds instead of glibc's moving ones: a block of 64 KiB or more
    // (a large incoming packet) is mapped on its own and goes back to the system
    // when freed, and free memory at the top of the heap beyond 128 KiB is
    // returned. Left to glibc, one large message raises both thresholds for good
    // and the heap keeps what a burst of them took.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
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
