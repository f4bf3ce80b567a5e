#!/usr/bin/env bash
# Sources the bash completion of quorvel-update-cli and asks it what bash
# would: COMP_WORDS and COMP_CWORD for a line typed so far. Node completion
# runs in a mount namespace of its own with a made-up /dev, so the nodes it
# must offer are known; without namespaces that part is skipped (exit 77).
# Given the program, every option its --help lists for a command must be
# offered for that command, and every command it lists at the top.
#
#   check_completion.sh <completion script> [program]
set -uo pipefail
script=$1
program=${2-}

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
if [ "${3-}" = --in-namespace ]; then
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
split|$cli update --device /dev/hidraw0 |--allow-older --help --json --port --quiet --record --replay --serial --simulate --wait
EOF
    exit $((errors > 0))
fi

check_cases <<EOF
split|$cli |list station update verify
split|$cli up|update
split|$cli --|--help --replay --simulate --version
split|$cli --replay rec.jsonl --|--help --replay-fast --version
split|$cli --simulate=4 l|list
split|$cli --simulate 4 |list station update verify
split|$cli --simulate 4 --|--help --version
split|$cli list --|--help --json --port --record --replay --serial --simulate
split|$cli list --json |--help --port --record --replay --serial --simulate
split|$cli update --al|--all --allow-older
split|$cli update --all |--allow-older --help --json --port --quiet --record --replay --serial --simulate --wait
split|$cli update --device /dev/hidraw1 --a|--allow-older
split|$cli update -h --wait=5 --json --q|--quiet
whole|$cli update --wait=5 |--all --allow-older --device --help --json --port --quiet --record --replay --serial --simulate
split|$cli update --wait=|
split|$cli --simulate=|
split|$cli verify --all --|--help --json --port --quiet --record --replay --serial --simulate
split|$cli station --s|--serial --simulate --skip-current
split|$cli station --log results.jsonl --port 1-3.* --|--allow-older --help --json --record --replay --serial --simulate --skip-current
split|$cli station --port |
split|$cli station --serial=|
EOF
[ "$errors" -eq 0 ] || exit 1

# Files for the options that take one, folders as steps on the way.
files=$(mktemp -d)
mkdir "$files/logs" && touch "$files/results.jsonl" "$files/run.jsonl"
check_cases <<EOF
split|$cli station --log $files/r|$files/results.jsonl $files/run.jsonl
split|$cli update --record $files/l|$files/logs/
split|$cli --replay=$files/ru|$files/run.jsonl
EOF
rm -r "$files"
[ "$errors" -eq 0 ] || exit 1

# Nothing the program's --help lists may be missing.
if [ -n "$program" ]; then
    help_options() { "$program" "$@" --help | grep -oE '^  (-h,)?--[a-z-]+' | sed 's/.*--/--/'; }
    for command in "" list update verify station; do
        offered=" $(offers split "$cli $command --") "
        [ -z "$command" ] && offered+=" $(offers split "$cli --replay rec.jsonl --") "
        # shellcheck disable=SC2086
        for option in $(help_options $command); do
            [[ $offered == *" $option "* ]] ||
                fail "'$cli $command' lacks $option, which its --help lists"
        done
    done
    offered=" $(offers split "$cli ") "
    for command in $("$program" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF {print $1}'); do
        [[ $offered == *" $command "* ]] || fail "'$cli' lacks the command $command"
    done
    [ "$errors" -eq 0 ] || exit 1
fi

# The nodes, in a namespace of their own; the host's /dev is never touched.
unshare_cmd=(unshare --mount)
[ "$(id -u)" -eq 0 ] || unshare_cmd+=(--map-root-user)
out=$("${unshare_cmd[@]}" "$BASH" "$0" "$script" "$program" --in-namespace)
status=$?
if [ "$(head -n1 <<<"$out")" != entered ]; then
    echo "SKIP: no mount namespace here for the node cases (${unshare_cmd[*]})"
    exit 77
fi
[ "$status" -eq 0 ] || exit 1
echo "completion OK"
