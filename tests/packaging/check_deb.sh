#!/usr/bin/env bash
# Builds the Debian package with CPack and checks its name, its files, its
# maintainer script, that Depends covers every library the programs link,
# and that lintian finds neither an error nor a warning in it.
#
#   check_deb.sh <build dir> <scratch dir> <test image: ON|OFF> <man pages> <programs...>
#
# <man pages>: the pages the build makes ("a.1 b.1", or empty).
set -euo pipefail
build=$1 scratch=$2 test_image=$3
read -ra man_pages <<<"$4"
shift 4
programs=("$@")

errors=0
fail() { echo "FAIL: $*" >&2; errors=$((errors + 1)); }

rm -rf "$scratch"
mkdir -p "$scratch"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; exit 1; }

arch=$(dpkg --print-architecture)
deb=$scratch/quorvel-update_0.1.0_$arch.deb
[ -f "$deb" ] || { fail "no $(basename "$deb"): $(ls "$scratch")"; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quorvel-update ] || fail "Package: $(field Package)"
[ "$(field Version)" = 0.1.0 ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
# A package that carries the test image says so, in its summary and its text.
description=$(field Description)
if [ "$test_image" = ON ]; then
    head -n1 <<<"$description" | grep -q '(test image build)' ||
        fail "the summary does not say it carries a test image: $(head -n1 <<<"$description")"
    grep -q 'not a firmware release' <<<"$description" ||
        fail "the description does not say it carries a test image"
else
    ! grep -qi 'test image' <<<"$description" || fail "a release build calls itself a test image"
fi

listing=$(dpkg-deb -c "$deb" | awk '{print $NF}')
pages=()
for m in "${man_pages[@]}"; do pages+=("./usr/share/man/man1/$m.gz"); done
for f in "${programs[@]/#/./usr/bin/}" "${pages[@]}" \
         ./usr/lib/udev/rules.d/70-quorvel-update.rules \
         ./usr/share/applications/org.quorvel.Update.desktop \
         ./usr/share/metainfo/org.quorvel.Update.metainfo.xml \
         ./usr/share/icons/hicolor/48x48/apps/org.quorvel.Update.png \
         ./usr/share/icons/hicolor/scalable/apps/org.quorvel.Update.svg \
         ./usr/share/bash-completion/completions/quorvel-update-cli \
         ./usr/share/doc/quorvel-update/copyright \
         ./usr/share/doc/quorvel-update/changelog.gz; do
    grep -qxF "$f" <<<"$listing" || fail "the package lacks $f"
done

# Depends must name the package of every shared library the programs load,
# or the program fails to start on a machine that lacks one.
depends=$(field Depends)
# Package names alone, alternatives included: "a (>= 1), b | c" gives a, b, c.
depends_names=$(tr ',|' '\n' <<<"$depends" | awk '{print $1}')
grep -qx 'libhidapi-hidraw0' <<<"$depends_names" || fail "Depends does not name hidapi: $depends"
dpkg-deb -x "$deb" "$scratch/root"
for p in "${programs[@]}"; do
    for soname in $(objdump -p "$scratch/root/usr/bin/$p" | awk '$1 == "NEEDED" {print $2}'); do
        owner=$(dpkg -S "*/$soname" 2>/dev/null | grep -v '^diversion' | head -n1 | cut -d: -f1) ||
            true
        [ -n "$owner" ] || { fail "$p needs $soname, which no installed package provides"; continue; }
        grep -qxF "$owner" <<<"$depends_names" ||
            fail "$p needs $soname from $owner, which Depends does not name: $depends"
    done
done

dpkg-deb -e "$deb" "$scratch/control"
[ -x "$scratch/control/postinst" ] || fail "the package has no executable postinst"
grep -q 'udevadm trigger --subsystem-match=hidraw' "$scratch/control/postinst" ||
    fail "postinst does not re-trigger hidraw devices"

# Neither errors nor warnings; information tags are listed, not failed on.
# Its stderr (as root, a remark about that) is shown only on a failure.
lintian --fail-on error,warning --display-info "$deb" >"$scratch/lintian.log" 2>"$scratch/lintian.err" ||
    fail "lintian finds errors or warnings:
$(cat "$scratch/lintian.log" "$scratch/lintian.err")"

[ "$errors" -eq 0 ] || exit 1
echo "package OK: $(basename "$deb")"
if [ -s "$scratch/lintian.log" ]; then
    echo "lintian notes:"
    cat "$scratch/lintian.log"
fi
echo "Depends: $depends"
