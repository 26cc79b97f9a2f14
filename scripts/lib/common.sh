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
#   car_controller PATH    the controller to run (scripts/run, scripts/fleet): PATH,
#                          or build/car-master built first when PATH is empty; sets
#                          car_master (absolute), car_board (its simulated board's
#                          folder) and car_controller_emulator (an array: what runs
#                          an ARM64 executable here, empty for a native one)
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

car_controller() {
    car_master=$1
    if [ -z "$car_master" ]; then
        local jobs build_log="$car_root/build/run-build.log"
        jobs=$(car_jobs)
        "$car_root/scripts/install-deps"
        # only the controller: the tests and benchmarks are not needed to run it
        if [ ! -x "$car_root/build/car-master" ]; then
            echo "building the controller (first run, 10 to 20 s; its output goes to ${build_log#$car_root/}) ..."
        fi
        mkdir -p "$car_root/build"
        if ! { [ -f "$car_root/build/CMakeCache.txt" ] ||
                   cmake -S "$car_root" -B "$car_root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo; } >"$build_log" 2>&1 ||
           ! cmake --build "$car_root/build" --target car-master -j "$jobs" >>"$build_log" 2>&1; then
            echo "$car_name: the controller's build failed; the end of $build_log:" >&2
            tail -n 30 "$build_log" >&2
            exit 1
        fi
        car_master="$car_root/build/car-master"
    fi
    [ -x "$car_master" ] || car_refuse "--controller $car_master: not an executable file"
    car_master=$(cd "$(dirname "$car_master")" && pwd)/$(basename "$car_master")
    car_board="$(dirname "$car_master")/sim-board"
    [ -f "$car_board/libwiringPi.so" ] || {
        echo "$car_name: no simulated board beside the controller ($car_board/libwiringPi.so)" >&2
        exit 1
    }
    # An executable for another processor runs under the emulator its build was
    # configured with (qemu-aarch64-static for build-aarch64/).
    car_controller_emulator=()
    if [ "$(od -An -tx1 -j18 -N2 "$car_master" 2>/dev/null | tr -d ' \n')" = b700 ] && [ "$(uname -m)" != aarch64 ]; then
        car_emulator "$(dirname "$car_master")" || {
            echo "$car_name: $car_master is an ARM64 executable and qemu-aarch64-static is missing (scripts/install-deps --target aarch64)" >&2
            exit 1
        }
        car_controller_emulator=("${car_emulator_cmd[@]}")
    fi
}
