#!/usr/bin/env bash
# Holds the manual page of quorvel-update-cli to the program: every command,
# every option of each command and every exit code that --help shows must
# have its entry in the page, in the right section, and the page must
# document nothing that --help no longer knows.
#
#   check_man_cli.sh <quorvel-update-cli> <page source (.scd)>
set -euo pipefail
cli=$1 page=$2

errors=0
fail() { echo "FAIL: $*" >&2; errors=$((errors + 1)); }

# From a --help text: the names in the block under HEADING ("Options:",
# "Subcommands:", "Exit codes:"), one a line, sorted. An option line such as
# "  -h,--help  Print ..." gives -h and --help.
help_block() {
    awk -v heading="$1" '
        $0 == heading { on = 1; next }
        /^[^ ]/ { on = 0 }
        on && /^  [^ ]/ { print $1 }
    ' | tr ',' '\n' | sort -u
}

# From the page: what is documented in SECTION ("OPTIONS", "EXIT STATUS",
# or a command's name for its subsection under COMMANDS). An entry is a term
# in bold with its text indented on the next line: "*-h*, *--help*",
# "*--wait*[=_SECONDS_]", "*2*"; every bold word in the term counts.
page_entries() {
    awk -v want="$1" '
        /^# / { section = substr($0, 3); command = ""; term = ""; next }
        /^## / { command = substr($0, 4); term = ""; next }
        /^\t/ && term != "" && (section == "COMMANDS" ? command : section) == want {
            while (match(term, /\*[^* ]+\*/)) {
                print substr(term, RSTART + 1, RLENGTH - 2)
                term = substr(term, RSTART + RLENGTH)
            }
        }
        { term = /^\*/ ? $0 : "" }
    ' "$page" | sort -u
}

page_commands() { awk '/^# / { on = $0 == "# COMMANDS" } on && /^## / { print $2 }' "$page" | sort; }

# compare WHAT HELP-LIST PAGE-LIST: both ways.
compare() {
    local what=$1 help=$2 documented=$3 name
    for name in $(comm -23 <(echo "$help") <(echo "$documented")); do
        fail "$what: $name is in --help but not in the page"
    done
    for name in $(comm -13 <(echo "$help") <(echo "$documented")); do
        fail "$what: the page documents $name, which --help does not know"
    done
}

main_help=$("$cli" --help)
commands=$(help_block "Subcommands:" <<<"$main_help")
[ -n "$commands" ] || fail "--help lists no commands"
compare "commands" "$commands" "$(page_commands)"
compare "options of the program" "$(help_block "Options:" <<<"$main_help")" \
        "$(page_entries OPTIONS)"
for command in $commands; do
    compare "options of $command" "$(help_block "Options:" <<<"$("$cli" "$command" --help)")" \
            "$(page_entries "$command")"
done
compare "exit codes" "$(help_block "Exit codes:" <<<"$main_help")" "$(page_entries "EXIT STATUS")"

[ "$errors" -eq 0 ] || exit 1
echo "manual page OK: $(wc -w <<<"$commands") commands, their options and the exit codes"
