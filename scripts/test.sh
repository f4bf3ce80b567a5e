#!/usr/bin/env bash
# Builds and runs the whole test suite three times, each in its own build
# folder: a normal build, AddressSanitizer+UndefinedBehaviorSanitizer, and
# ThreadSanitizer; then each fuzz target for a few seconds (scripts/fuzz.sh);
# then the Windows build (the window, the demo, the command line and their
# packages), cross-compiled and tested under wine. Any failure or sanitizer
# report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-deps.sh

jobs=$(nproc)
supp="$root/tests/sanitizers"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp:print_suppressions=0"

# Every case a run skipped, with its reason, from ctest's JUnit file: the
# test programs name each skipped case on a line of its own
# (tests/support/skipped_cases.h); a test that ctest counts skipped and that
# names no case (a script's skip code) is named itself.
skipped_cases() {
    local name=$1 junit=$2
    [ -f "$junit" ] || return 0
    local lines
    lines=$(awk '
        /<testcase / {
            tname = $0; sub(/.*<testcase name="/, "", tname); sub(/".*/, "", tname)
            notrun = ($0 ~ /status="notrun"/); named = 0; why = ""
        }
        /<skipped message="/ { why = $0; sub(/.*<skipped message="/, "", why); sub(/".*/, "", why) }
        /qv-skipped: / { line = $0; sub(/.*qv-skipped: /, "", line); print line; named = 1 }
        /<\/testcase>/ { if (notrun && !named) print tname ": " why }
    ' "$junit" | tr -d '\r' | sed -e 's/&lt;/</g; s/&gt;/>/g; s/&quot;/"/g; s/&apos;/'"'"'/g; s/&amp;/\&/g' | sort -u)
    report_skips "$name" "$lines"
}

# "=== NAME: N cases skipped", then each of LINES (one skipped case a line).
report_skips() {
    local name=$1 lines=$2 count=0
    [ -n "$lines" ] && count=$(printf '%s\n' "$lines" | wc -l)
    echo "=== $name: $count cases skipped"
    [ -n "$lines" ] && printf "%s\n" "$lines" | sed "s/^/    skipped: /"
    return 0
}

# The virtual machine's run: its test program names its skipped cases on the
# guest's output as every test program does, and ends with the skip code
# (77) when some skipped and none failed.
vm_run() {
    local build=$1 dir=$2
    echo "=== virtual machine tests ($dir)"
    local status=0
    tests/vm/run-vm.sh "$build" "$dir" || status=$?
    local lines=
    [ -f "$dir/share/output" ] &&
        lines=$(sed -n 's/^.*qv-skipped: //p' "$dir/share/output" | tr -d '\r' | sort -u)
    report_skips "virtual machine" "$lines"
    [ "$status" -eq 77 ] && status=0
    return "$status"
}

run() {
    local name=$1 dir=$2 exclude=$3
    shift 3
    echo "=== $name build ($dir)"
    cmake -S . -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
    ninja -C "$dir" -j "$jobs"
    echo "=== $name tests"
    local junit="$root/$dir/ctest-junit.xml"
    rm -f "$junit"
    local args=(--test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 --output-junit "$junit")
    [ -n "$exclude" ] && args+=(-LE "$exclude")
    local status=0
    ctest "${args[@]}" || status=$?
    skipped_cases "$name" "$junit"
    return "$status"
}

mkdir -p build-test
run normal build-test/normal ""
run "ASan+UBSan" build-test/asan "" -DQV_SANITIZE="address;undefined" -DQV_BUILD_BENCH=OFF
# Qt is not built for ThreadSanitizer, so the widget tests stay out of this
# run; everything below the window runs under it.
run ThreadSanitizer build-test/tsan "widget" -DQV_SANITIZE=thread -DQV_BUILD_BENCH=OFF
# Each fuzz target for a bounded time, from its kept corpus: a minute in all.
echo "=== fuzz targets (build-test/fuzz)" && scripts/fuzz.sh 12
run Windows build-test/windows "" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The normal build's programs on the kernel's own USB stack, in a virtual machine.
vm_run build-test/normal build-test/vm
echo "=== all six runs passed"
