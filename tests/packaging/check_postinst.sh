#!/usr/bin/env bash
# Runs the package's postinst against a stand-in udevadm: it must reload the
# rules and re-trigger hidraw nodes on configure, and must never fail the
# installation, whether udevadm is missing or fails.
#
#   check_postinst.sh <postinst> <scratch dir>
set -euo pipefail
postinst=$1 scratch=$2

errors=0
fail() { echo "FAIL: $*" >&2; errors=$((errors + 1)); }

rm -rf "$scratch"
mkdir -p "$scratch/bin" "$scratch/empty"
log=$scratch/udevadm.log
# Only shell built-ins inside: PATH holds nothing but this directory.
fake() {
    printf '#!/bin/sh\necho "$*" >>%s\nexit %d\n' "$log" "$1" >"$scratch/bin/udevadm"
    chmod +x "$scratch/bin/udevadm"
}

# case: udevadm status, postinst argument, expected udevadm calls
run() {
    local status=$1 arg=$2 want=$3
    : >"$log"
    local path=$scratch/empty
    if [ "$status" != none ]; then fake "$status"; path=$scratch/bin; fi
    PATH=$path /bin/sh "$postinst" "$arg" ||
        fail "postinst $arg exited $? with udevadm $status"
    local got
    got=$(tr '\n' ';' <"$log")
    [ "$got" = "$want" ] || fail "postinst $arg with udevadm $status ran '$got', wanted '$want'"
}

both="control --reload-rules;trigger --subsystem-match=hidraw --action=change;"
run 0 configure "$both"
run 1 configure "$both"   # udev not running: both still tried, no failure
run none configure ""     # no udev at all
run 0 abort-upgrade ""    # only a configure applies the rule

[ "$errors" -eq 0 ] || exit 1
echo "postinst OK"
