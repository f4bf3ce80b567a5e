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
# The stressor (Debian's stress-ng, installed when missing) runs one CPU
# worker per core for as long as the runs last and is stopped however they
# end. The first run that fails ends the script with its status.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-3}
if [ $# -eq 0 ]; then
    set -- scripts/test.sh
fi

if ! command -v stress-ng >/dev/null 2>&1; then
    if [ "$(id -u)" -eq 0 ]; then
        as_root=()
    else
        as_root=(sudo)
    fi
    echo "Installing: stress-ng"
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
        --no-install-recommends stress-ng
fi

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
