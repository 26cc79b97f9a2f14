#include "support/emulation.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

extern char **environ;

namespace testsupport {

bool spawn_reports_missing_program()
{
    static const bool reports = [] {
        char name[] = "/nonexistent/car-spawn-probe";
        char *argv[] = {name, nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, name, nullptr, nullptr, argv, environ) != 0) {
            return true;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return false;
    }();
    return reports;
}

bool under_emulator()
{
    // Set by ctest for every test of a build whose executables run through an emulator.
    const char *emulator = std::getenv("CAR_TEST_EMULATOR");
    return emulator != nullptr && *emulator != '\0';
}

const char *death_test_style()
{
    return under_emulator() ? "fast" : "threadsafe";
}

}  // namespace testsupport
