#!/usr/bin/env bash
# Sources the bash completion of quorvel-update-cli and asks it what bash
# would: COMP_WORDS and COMP_CWORD for a line typed so far. Node completion
# runs in a mount namespace of its own with a made-up /dev, so the nodes it
# must offer are known; without namespaces that part is skipped (exit 77).
#
#   check_completion.sh <completion script>
set -uo pipefail
script=$1

errors=0
fail() { echo "FAIL: $*" >&2; errors=$((errors + 1)); }

# shellcheck source=/dev/null
source "$script" || { echo "FAIL: cannot source $script" >&2; exit 1; }
function=$(complete -p quorvel-update-cli 2>&1 | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
[ -n "$function" ] || { echo "FAIL: $script registers no function for quorvel-update-cli" >&2; exit 1; }

# What the completion offers for LINE, sorted, one space apart. MODE "split"
# splits "--opt=value" into three words, as bash does while "=" is in
# COMP_WORDBREAKS (its default); "whole" keeps it one word.
offers() {
    local mode=$1 line=$2 words=$2
    [ "$mode" = split ] && words=${words//=/ = }
    read -ra COMP_WORDS <<<"$words"
    [[ $line == *' ' ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line COMP_POINT=${#line}
    COMPREPLY=()
    "$function" quorvel-update-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    sorted "${COMPREPLY[@]}"
}

sorted() { [ $# -eq 0 ] || printf '%s\n' "$@" | sort | paste -sd' '; }

# Each case: mode | line typed so far (completing its last word) | offers.
check_cases() {
    local mode line wanted want got
    local -a words
    while IFS='|' read -r mode line wanted; do
        [ -n "$mode" ] || continue
        read -ra words <<<"$wanted"
        want=$(sorted "${words[@]}")
        got=$(offers "$mode" "$line")
        [ "$got" = "$want" ] || fail "'$line' ($mode) offers '$got', wanted '$want'"
    done
}

cli=quorvel-update-cli
if [ "${2-}" = --in-namespace ]; then
    echo entered
    # A /dev of this namespace's own: first with no node at all, then with
    # some, beside a node of another kind.
    mount -t tmpfs tmpfs /dev || exit 1
    check_cases <<EOF
split|$cli update --device |
EOF
    touch /dev/hidraw0 /dev/hidraw3 /dev/hidraw12 /dev/tty0
    check_cases <<EOF
split|$cli update --device |/dev/hidraw0 /dev/hidraw12 /dev/hidraw3
split|$cli --simulate update --device /dev/hidraw1|/dev/hidraw12
split|$cli update --device=|/dev/hidraw0 /dev/hidraw12 /dev/hidraw3
split|$cli update --json --device=/dev/hidraw3|/dev/hidraw3
whole|$cli update --device=/dev/hidraw1|--device=/dev/hidraw12
split|$cli update --device /dev/hidraw0 |--allow-older --help --json --quiet --simulate --wait
EOF
    exit $((errors > 0))
fi

check_cases <<EOF
split|$cli |list update
split|$cli up|update
split|$cli --|--help --simulate --version
split|$cli --simulate=4 l|list
split|$cli --simulate 4 |list update
split|$cli list --|--help --json --simulate
split|$cli list --json |--help --simulate
split|$cli update --al|--all --allow-older
split|$cli update --all |--allow-older --help --json --quiet --simulate --wait
split|$cli update --device /dev/hidraw1 --a|--allow-older
split|$cli update -h --wait=5 --json --q|--quiet
whole|$cli update --wait=5 |--all --allow-older --device --help --json --quiet --simulate
split|$cli update --wait=|
split|$cli --simulate=|
EOF
[ "$errors" -eq 0 ] || exit 1

# The nodes, in a namespace of their own; the host's /dev is never touched.
unshare_cmd=(unshare --mount)
[ "$(id -u)" -eq 0 ] || unshare_cmd+=(--map-root-user)
out=$("${unshare_cmd[@]}" "$BASH" "$0" "$script" --in-namespace)
status=$?
if [ "$(head -n1 <<<"$out")" != entered ]; then
    echo "SKIP: no mount namespace here for the node cases (${unshare_cmd[*]})"
    exit 77
fi
[ "$status" -eq 0 ] || exit 1
echo "completion OK"
