/*
 * Matches the arguments against two exact options and leaves the caller to exit or carry on,
 * writing only to the standard streams because no log is open yet.
 */
#include "core/command_line.h"

#include <cstdio>
#include <cstring>

#include "core/version.h"

namespace {

constexpr const char *k_usage =
    "Usage: car-master [--help | --version]\n"
    "The on-board controller of a remote-controlled vehicle: it drives the board's\n"
    "outputs on the MQTT commands of a phone app. It runs as the service\n"
    "car-master.service and takes no other arguments: every setting is an\n"
    "environment variable (CAR_MQTT_HOST, CAR_MQTT_PORT, CAR_ROOT, ...), which the\n"
    "service reads from /etc/car-master/car-master.env, where each is described.\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "More in the manual page car-master(8) and in /usr/share/doc/car-master/README.md.\n";

}  // namespace

int command_line_answer(int argc, char **argv)
{
    // Also covers an argc of 0, so argv[1] below is always a real string.
    if (argc <= 1) {
        return -1;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(k_usage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("car-master %s\n", car_version());
        return 0;
    }
    // The argument named is the one that is wrong: the first when it is no
    // option of ours, else the second, which no option takes.
    const bool first_known = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "--version") == 0;
    // A known option alone has already returned, so argc is at least 3 here and argv[2] exists:
    // "--help --version" names '--version' as surplus, while "-x --help" names '-x' as unknown.
    if (first_known) {
        std::fprintf(stderr, "car-master: surplus argument '%s'\n", argv[2]);
    } else {
        std::fprintf(stderr, "car-master: unknown argument '%s'\n", argv[1]);
    }
    std::fputs(k_usage, stderr);
    return 2;
}
