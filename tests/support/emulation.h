// What differs when the tests run under a user-mode emulator (qemu-aarch64 on a
// PC for the ARM64 build) rather than on the processor they were built for.
#pragma once

namespace testsupport {

// Whether posix_spawn reports a program that cannot be started as its own
// failure. On Linux it does; under qemu-user the child is made before the
// exec, so a missing program shows only as the child's exit status 127.
bool spawn_reports_missing_program();

// Whether the tests' executables run through a user-mode emulator.
bool under_emulator();

// The death-test style to use: "threadsafe" (the test binary runs itself again
// for the death test) where the process can run its own executable; "fast"
// (a plain fork) under an emulator, where running an ARM64 executable from
// inside the emulated process fails with "Exec format error". ctest runs each
// test in a process of its own, so the fork starts from the same fresh state.
const char *death_test_style();

#define CAR_SKIP_UNLESS_SPAWN_REPORTS_MISSING_PROGRAM()                                                   \
    do {                                                                                                  \
        if (!::testsupport::spawn_reports_missing_program()) {                                            \
            GTEST_SKIP() << "posix_spawn under this emulator does not report a program that cannot start"; \
        }                                                                                                 \
    } while (0)

}  // namespace testsupport
