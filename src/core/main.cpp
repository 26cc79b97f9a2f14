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
