#!/usr/bin/env bash
# Runs the test suite several times in a row with every core kept busy beside
# it, as on a CI machine shared with other builds: a test that depends on
# timing must hold there too.
#
#   scripts/test-loaded.sh                 # scripts/test.sh, three times
#   RUNS=5 scripts/test-loaded.sh          # five times
#   scripts/test-loaded.sh ctest --test-dir build -L e2e -j 2
#                                          # any command instead, three times
#
# The stressor (Debian's stress-ng, which scripts/install-deps.sh installs
# when missing) runs one CPU worker per core the script may use (`taskset -c
# 0,1 scripts/test-loaded.sh ...` plays a machine of two cores) for as long
# as the runs last, and is stopped however they end. The first run that fails
# ends the script with its status.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-3}
if [ $# -eq 0 ]; then
    set -- scripts/test.sh
fi

scripts/install-deps.sh  # stress-ng among them

# stress-ng stops its workers when it is told to stop.
stress-ng --cpu "$(nproc)" --quiet &
stressor=$!
stop_stressor() {
    kill -TERM "$stressor" 2>/dev/null || true
    wait "$stressor" 2>/dev/null || true
}
trap stop_stressor EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for ((run = 1; run <= runs; run++)); do
    echo "=== loaded run $run of $runs: $*"
    "$@"
done
echo "=== all $runs loaded runs passed"
