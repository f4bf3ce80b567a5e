#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-test/fuzz) and runs each for a bounded
# time, from the corpus kept in tests/fuzz/corpus/<target>/. What a run
# finds beyond that corpus goes to build-test/fuzz/found/<target>/, never into
# the repository; a crash is written as build-test/fuzz/crashes/<target>-*
# and fails the run. Keep a crash as a case by copying it into the target's
# corpus once fixed: the test suite plays every kept case through its target.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET [TARGET...]]
#
# 12 seconds for each of the five targets by default (what scripts/test.sh
# runs); a longer hunt is e.g. `scripts/fuzz.sh 1800 replayed_run`.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-12}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(recording_reader replayed_run port_pattern command_line link_answer)

dir=build-test/fuzz
mkdir -p build-test
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DQV_BUILD_FUZZ=ON \
    >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
ninja -C "$dir" -j "$(nproc)" qv_fuzz_targets

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$dir/crashes"
for t in "${targets[@]}"; do
    echo "=== fuzzing $t for ${seconds}s"
    mkdir -p "$dir/found/$t"
    # The repository's corpus is only read: new inputs go to the first folder.
    dict=()
    [ -f "tests/fuzz/$t.dict" ] && dict=(-dict="tests/fuzz/$t.dict")
    "$dir/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$root/$dir/crashes/$t-" "${dict[@]}" \
        "$dir/found/$t" "tests/fuzz/corpus/$t" 2>"$dir/$t.log" || {
        tail -60 "$dir/$t.log"
        echo "fuzz target $t failed; its input is in $dir/crashes/"
        exit 1
    }
    # The last status line: executions, coverage (cov), features (ft).
    grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE)' "$dir/$t.log" | tail -1
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$dir/$t.log"
done
