#!/bin/sh
# Runs a Windows program under wine on an X server of its own: Xvfb on the
# first free display from :90 on, and a wine session of its own in
# $WINEPREFIX, started on that display (wine's desktop takes the display it
# starts with; a session started without one draws no window at all). Both
# end with the program.
#
#   on_display.sh WINESERVER WINE64 PROGRAM [ARGS...]
set -u
wineserver=$1
wine=$2
shift 2
display=90
while [ -e /tmp/.X11-unix/X$display ] || [ -e /tmp/.X$display-lock ]; do
    display=$((display + 1))
done
Xvfb :$display -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
finish() {
    "$wineserver" -k >/dev/null 2>&1
    kill $xvfb 2>/dev/null
    wait $xvfb 2>/dev/null
}
trap finish EXIT
trap 'exit 130' INT TERM
# Xvfb makes its socket once it takes connections.
tries=0
while [ ! -e /tmp/.X11-unix/X$display ] && [ $tries -lt 100 ]; do
    sleep 0.05
    tries=$((tries + 1))
done
export DISPLAY=:$display WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
# Started with no output, as the other wine session is: the server and wine's
# services would otherwise hold the test's pipes open until they end.
"$wineserver" -p60 >/dev/null 2>&1
"$wine" wineboot >/dev/null 2>&1
"$wine" "$@"
