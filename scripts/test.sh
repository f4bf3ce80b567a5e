#!/usr/bin/env bash
# Builds and runs the whole test suite three times, each in its own build
# folder: a normal build, AddressSanitizer+UndefinedBehaviorSanitizer, and
# ThreadSanitizer; then the Windows build (the window, the demo, the command
# line and their packages), cross-compiled and tested under wine. Any failure
# or sanitizer report fails the run.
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

run() {
    local name=$1 dir=$2 exclude=$3
    shift 3
    echo "=== $name build ($dir)"
    cmake -S . -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
    ninja -C "$dir" -j "$jobs"
    echo "=== $name tests"
    local args=(--test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600)
    [ -n "$exclude" ] && args+=(-LE "$exclude")
    ctest "${args[@]}"
}

mkdir -p build-test
run normal build-test/normal ""
run "ASan+UBSan" build-test/asan "" -DQV_SANITIZE="address;undefined" -DQV_BUILD_BENCH=OFF
# Qt is not built for ThreadSanitizer, so the widget tests stay out of this
# run; everything below the window runs under it.
run ThreadSanitizer build-test/tsan "widget" -DQV_SANITIZE=thread -DQV_BUILD_BENCH=OFF
run Windows build-test/windows "" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The normal build's programs on the kernel's own USB stack, in a virtual machine.
echo "=== virtual machine tests (build-test/vm)" && tests/vm/run-vm.sh build-test/normal build-test/vm
echo "=== all five runs passed"
