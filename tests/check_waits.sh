#!/bin/sh
# The program waits only on what cannot lose a wake-up on Windows. The
# standard stop callbacks and the waits built on the library's atomic wait
# (semaphores, latches, barriers) can, as the Windows builds' library has
# them; device/stop.h has the program's own stop types.
set -eu
root=${1:?the source tree}
cd "$root"
found=$(grep -rnE 'std::(stop_token|stop_source|stop_callback|condition_variable_any|latch|barrier|counting_semaphore|binary_semaphore)\b|#include <(stop_token|semaphore|latch|barrier)>' \
    --include='*.cpp' --include='*.h' device update ui app cli sim tests bench || true)
if [ -n "$found" ]; then
    echo "waits that may never wake on Windows (use device/stop.h):"
    echo "$found"
    exit 1
fi
