#!/bin/sh
# Runs a Windows program under wine on an X server of its own: Xvfb on a
# display it picks itself, and a wine session of its own in $WINEPREFIX,
# started on that display (wine's desktop takes the display it starts with; a
# session started without one draws no window at all). The session's windows
# live in a wine virtual desktop of the screen's size, which draws their
# frames (caption, icons, close box) as a desktop would: Xvfb has no window
# manager to draw them. Both end with the program.
#
#   on_display.sh WINESERVER WINE64 PROGRAM [ARGS...]
set -u
wineserver=$1
wine=$2
shift 2
screen=1024x768
# How long Xvfb may take to take connections, in 50 ms steps.
xvfb_steps=200

work=$(mktemp -d)
xvfb=
finish() {
    "$wineserver" -k >/dev/null 2>&1
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
    rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM

# Xvfb picks a free display and writes its number once it takes
# connections.
Xvfb -displayfd 3 -screen 0 ${screen}x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
steps=0
while ! grep -q '^[0-9]' "$work/display" 2>/dev/null; do
    if ! kill -0 "$xvfb" 2>/dev/null || [ $steps -ge $xvfb_steps ]; then
        echo "on_display.sh: Xvfb did not start:" >&2
        cat "$work/xvfb.log" >&2
        exit 1
    fi
    sleep 0.05
    steps=$((steps + 1))
done
export DISPLAY=:$(head -n1 "$work/display") WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY

# Started with no output, as the other wine session is: the server and wine's
# services would otherwise hold the test's pipes open until they end.
mkdir -p "$WINEPREFIX"
"$wineserver" -p60 >/dev/null 2>&1
"$wine" wineboot >/dev/null 2>&1
# The virtual desktop is the prefix's setting, read when a session makes its
# desktop: set once, then the session started again.
if ! grep -q "^\"Default\"=\"$screen\"" "$WINEPREFIX/user.reg" 2>/dev/null; then
    "$wine" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
    "$wine" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d $screen /f >/dev/null 2>&1
    "$wineserver" -k >/dev/null 2>&1
    "$wineserver" -w >/dev/null 2>&1
    "$wineserver" -p60 >/dev/null 2>&1
fi
# The glyphs of the caption's buttons are Marlett's (Debian's fonts-wine),
# which wine reads from the prefix's fonts folder.
if [ -f /usr/share/wine/fonts/marlett.ttf ] && [ ! -f "$WINEPREFIX/drive_c/windows/Fonts/marlett.ttf" ]; then
    cp /usr/share/wine/fonts/marlett.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
fi
"$wine" "$@"
