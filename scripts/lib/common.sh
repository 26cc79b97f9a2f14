# What every script of the repository does the same way, sourced at its top
# after it has defined usage() (which prints its usage on standard output):
#   car_refuse MESSAGE     MESSAGE and the usage on standard error, exit 2
#   car_take "$@"          the value of the option in front, "--name VALUE" or
#                          "--name=VALUE": in car_value, with car_taken the number
#                          of arguments it took (shift "$car_taken")
#   car_jobs               how many jobs a build or test run may use at once:
#                          CAR_JOBS, by default the number of processors
#   car_jobs_or N          the same, but N when CAR_JOBS is not set
#   car_emulator BUILD_DIR the command that runs the ARM64 executables of that
#                          build on this machine, in the array car_emulator_cmd:
#                          the emulator the build was configured with, else
#                          qemu-aarch64-static; status 1 when there is none
# Scripts answer --help with their usage (exit 0) and refuse an unknown option
# or a surplus argument (exit 2) before they install, build or start anything.

car_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
car_name=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
car_name=${car_name#"$car_root"/}

car_refuse() {
    {
        echo "$car_name: $*"
        usage
    } >&2
    exit 2
}

car_take() {
    case "$1" in
        --*=*) car_value=${1#*=}; car_taken=1 ;;
        *)
            [ $# -ge 2 ] || car_refuse "$1 needs a value"
            car_value=$2
            car_taken=2
            ;;
    esac
}

car_jobs_or() {
    local jobs=${CAR_JOBS:-$1}
    case "$jobs" in
        ''|*[!0-9]*|0*) echo "$car_name: CAR_JOBS must be a whole number from 1 on, not '$jobs'" >&2; exit 2 ;;
    esac
    echo "$jobs"
}

car_jobs() {
    car_jobs_or "$(nproc)"
}

car_emulator() {
    local emulator
    emulator=$( (sed -n "s/^\(CMAKE_CROSSCOMPILING_EMULATOR\|CAR_QEMU_AARCH64\):[A-Z]*=//p" "$1/CMakeCache.txt" 2>/dev/null || true) | head -n1)
    emulator=${emulator:-$(command -v qemu-aarch64-static || true)}
    [ -n "$emulator" ] || return 1
    read -ra car_emulator_cmd <<<"${emulator//;/ }"  # a CMake list: the program and its arguments
}
