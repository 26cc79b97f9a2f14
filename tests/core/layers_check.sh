#!/usr/bin/env bash
# The two halves of core/: the start-up and its thread table sit above every
# subsystem, the shared counters, flags, sleeps, clock and settings below them.
# Fails, naming the lines, when an include runs the wrong way.
#   tests/core/layers_check.sh SOURCE_DIR
set -uo pipefail
src=${1:?"usage: layers_check.sh SOURCE_DIR"}/src
top='core/(startup|pthread_open|signal_stop)\.h'
subsystems='(identity|mqtt|control|sensors|network|media)/'
floor="$src/core/shared_state.* $src/core/board_lock.* $src/core/command_line.* $src/core/delay.* $src/core/device_time.* $src/core/settings.* $src/core/child_process.* $src/core/child_spawn.cpp $src/core/file_holder.h $src/core/home_file.* $src/core/service_notify.* $src/core/version.h"

status=0
up=$(grep -rnE "#include \"$top\"" "$src" --include='*.cpp' --include='*.h' | grep -v "^$src/core/")
if [ -n "$up" ]; then
    echo "a subsystem includes the start-up:"
    echo "$up"
    status=1
fi
# shellcheck disable=SC2086
down=$(grep -nHE "#include \"($top|$subsystems)" $floor 2>/dev/null)
if [ -n "$down" ]; then
    echo "a floor unit of core/ includes what stands on it:"
    echo "$down"
    status=1
fi
exit $status
