#!/usr/bin/env bash
# Installs the build into a staging root below prefix /usr and checks that the
# desktop integration lands where a Linux desktop looks for it, that its parts
# agree with each other, and that the validators accept them.
#
#   check_install.sh <build dir> <scratch dir> <rules dir> <programs...>
#
# <rules dir> is where the build puts the udev rule, relative to the prefix
# or absolute.
set -euo pipefail
build=$1 scratch=$2 rules_dir=$3
shift 3
programs=("$@")

errors=0
fail() { echo "FAIL: $*" >&2; errors=$((errors + 1)); }

rm -rf "$scratch"
mkdir -p "$scratch"
stage=$scratch/stage
DESTDIR=$stage cmake --install "$build" --prefix /usr >"$scratch/install.log"

id=org.quorvel.Update
case $rules_dir in
    /*) rule=${rules_dir#/}/70-quorvel-update.rules ;;
    *) rule=usr/$rules_dir/70-quorvel-update.rules ;;
esac
expected=(
    "$rule"
    "usr/share/applications/$id.desktop"
    "usr/share/metainfo/$id.metainfo.xml"
    "usr/share/icons/hicolor/48x48/apps/$id.png"
    "usr/share/icons/hicolor/scalable/apps/$id.svg"
)
for p in "${programs[@]}"; do expected+=("usr/bin/$p"); done

# Exactly this set: a missing file breaks the desktop, a stray one (a test
# program, a static library) would end up in the package.
diff <(printf '%s\n' "${expected[@]}" | sort) \
     <(cd "$stage" && find . -type f -o -type l | sed 's|^\./||' | sort) \
     >"$scratch/fileset.diff" || fail "installed files differ from the expected set:
$(cat "$scratch/fileset.diff")"

for p in "${programs[@]}"; do
    [ -x "$stage/usr/bin/$p" ] || fail "usr/bin/$p is not executable"
done

# The rule: every rule line matches the unit's hidraw node and tags it for
# the seat; nothing widens access beyond the seat user.
if [ -f "$stage/$rule" ]; then
    lines=$(grep -v '^[[:space:]]*#' "$stage/$rule" | grep -v '^[[:space:]]*$' || true)
    [ -n "$lines" ] || fail "the rule file has no rule"
    while IFS= read -r line; do
        for key in 'SUBSYSTEM=="hidraw"' 'ATTRS{idVendor}=="0079"' 'ATTRS{idProduct}=="1836"' \
                   'TAG+="uaccess"'; do
            [[ $line == *"$key"* ]] || fail "rule line lacks $key: $line"
        done
        [[ $line =~ (MODE|GROUP|OWNER)[[:space:]]*:?= ]] && fail "rule line sets ${BASH_REMATCH[1]}: $line"
    done <<<"$lines"
    # 73-seat-late.rules turns the tag into an ACL; tags added later are ignored.
    n=$(basename "$rule" | cut -d- -f1)
    [ "$((10#$n))" -lt 73 ] || fail "the rule sorts after 73-seat-late.rules"
fi

# The parts must name each other: the entry starts an installed program and
# shows an installed icon, the metadata launches the installed entry.
desktop=$stage/usr/share/applications/$id.desktop
metainfo=$stage/usr/share/metainfo/$id.metainfo.xml
if [ -f "$desktop" ]; then
    exec_cmd=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
    [ -x "$stage/usr/bin/$exec_cmd" ] || fail "Exec=$exec_cmd is not an installed program"
    icon=$(sed -n 's/^Icon=//p' "$desktop")
    [ "$icon" = "$id" ] || fail "Icon=$icon does not name the installed icons ($id)"
    grep -qx 'Terminal=false' "$desktop" || fail "the entry does not say Terminal=false"
    out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
    # Hints too: they point at real problems such as duplicate menu entries.
    [ -z "$out" ] || fail "desktop-file-validate says: $out"
fi
if [ -f "$metainfo" ]; then
    grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
        fail "the metadata does not launch $id.desktop"
    grep -q '<release version="0.1.0"' "$metainfo" || fail "the metadata has no 0.1.0 release"
    out=$(appstreamcli validate --no-net --strict "$metainfo" 2>&1) || fail "appstreamcli: $out"
fi
png=$stage/usr/share/icons/hicolor/48x48/apps/$id.png
if [ -f "$png" ]; then
    info=$(file -b "$png")
    [[ $info == "PNG image data, 48 x 48, 8-bit/color RGBA"* ]] || fail "48x48 icon is: $info"
fi

[ "$errors" -eq 0 ] || exit 1
echo "install layout OK: ${#expected[@]} files"
