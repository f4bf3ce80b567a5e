#!/usr/bin/env bash
# Installs the build into a staging root below prefix /usr and checks that the
# desktop integration lands where a Linux desktop looks for it, that its parts
# agree with each other, and that the validators accept them.
#
#   check_install.sh <build dir> <scratch dir> <rules dir> <LICENSE> <man pages> <programs...>
#
# <rules dir> is where the build puts the udev rule, relative to the prefix
# or absolute; <man pages> the pages the build makes ("a.1 b.1", or empty).
set -euo pipefail
build=$1 scratch=$2 rules_dir=$3 license=$4
read -ra man_pages <<<"$5"
shift 5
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
    "usr/share/bash-completion/completions/quorvel-update-cli"
    "usr/share/doc/quorvel-update/copyright"
    "usr/share/doc/quorvel-update/changelog.gz"
)
for p in "${programs[@]}"; do expected+=("usr/bin/$p"); done
for m in "${man_pages[@]}"; do expected+=("usr/share/man/man1/$m.gz"); done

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

# Compressed files as Debian wants them: gzip -9, and no name or time stamp
# inside, so that a rebuild gives the same bytes.
while IFS= read -r gz; do
    info=$(file -b "$gz")
    [[ $info == *"max compression"* ]] || fail "${gz#"$stage"/} is not gzip -9: $info"
    if [[ $info == *"was \""* || $info == *"last modified"* ]]; then
        fail "${gz#"$stage"/} carries a name or a time stamp: $info"
    fi
done < <(find "$stage" -name '*.gz')

# The pages are dated with the release, not with the day of the build.
release_date=
[ -f "$metainfo" ] &&
    release_date=$(sed -n 's/.*<release version="[^"]*" date="\([^"]*\)".*/\1/p' "$metainfo" | head -n1)
for m in "${man_pages[@]}"; do
    page=$stage/usr/share/man/man1/$m.gz
    [ -f "$page" ] || continue
    header=$(zcat "$page" | grep -m1 '^\.TH' || true)
    [[ -n $release_date && $header == *"\"$release_date\""* ]] ||
        fail "$m is not dated with the release ($release_date): $header"
done

# The copyright file is LICENSE in Debian's machine-readable form: its
# Expat paragraph, unfolded, gives the terms of LICENSE word for word. An
# empty line of the terms must be " ." there: a line of blanks would end the
# paragraph for a parser.
copyright=$stage/usr/share/doc/quorvel-update/copyright
if [ -f "$copyright" ]; then
    head -n1 "$copyright" |
        grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "the copyright file is not in the machine-readable format: $(head -n1 "$copyright")"
    holder=$(sed -n 's/^Copyright (c) //p' "$license")
    grep -qxF "Copyright: $holder" "$copyright" || fail "the copyright file does not name $holder"
    terms=$(awk '/^Copyright \(c\)/ { found = 1; getline; next } found' "$license")
    unfolded=$(awk '/^License: Expat$/ { on = 1; next } on && /^ / { print } on && !/^ / { on = 0 }' \
                   "$copyright" | sed 's/^[[:space:]]*$/(a line of blanks)/; s/^ \.$//; s/^ //')
    [ "$terms" = "$unfolded" ] || fail "the copyright file's license differs from LICENSE:
$(diff <(echo "$terms") <(echo "$unfolded") || true)"
fi

[ "$errors" -eq 0 ] || exit 1
echo "install layout OK: ${#expected[@]} files"
