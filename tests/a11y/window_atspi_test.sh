#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The real window as a screen reader sees it: velmora runs under Xvfb with its
# own session bus and accessibility bus, and window_atspi_check.py reads the
# window through AT-SPI.
#   tests/a11y/window_atspi_test.sh VELMORA_PROGRAM
# Exit status 77 (skipped) when a tool is missing.
set -euo pipefail
program=$1
here=$(cd "$(dirname "$0")" && pwd)

skip() { echo "SKIPPED: $*" >&2; exit 77; }
command -v Xvfb >/dev/null || skip "Xvfb is not installed (Debian package xvfb)"
command -v dbus-run-session >/dev/null || skip "dbus-run-session is not installed (Debian package dbus-daemon)"
[ -x /usr/libexec/at-spi-bus-launcher ] || skip "the accessibility bus is missing (Debian package at-spi2-core)"
# The system's Python: python3-pyatspi installs its module there, not into
# another python3 that may come first on PATH.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" -c 'import pyatspi' 2>/dev/null || skip "pyatspi is missing (Debian package python3-pyatspi)"

work=$(mktemp -d)
xvfb=
cleanup() {
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number once it accepts clients.
# -noreset: by default the server resets when its last client leaves and drops
# every connection still in its handshake; the accessibility bus launcher leaves
# just as the window connects, which now and then left the window without a
# display ("could not connect to display").
exec {displayfd}>"$work/display"
Xvfb -displayfd "$displayfd" -screen 0 1024x768x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb=$!
exec {displayfd}>&-
for _ in $(seq 600); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb" 2>/dev/null || { cat "$work/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
    sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb gave no display number" >&2; exit 1; }
display=":$(head -n1 "$work/display")"

mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
# The session bus starts the accessibility bus (org.a11y.Bus) when Qt asks for it.
status=0
env -u SESSION_MANAGER DISPLAY="$display" HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" \
    XDG_CONFIG_HOME="$work/home/.config" \
    dbus-run-session -- bash -c '
        QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$1" 2>"$2/velmora.err" &
        app=$!
        status=0
        "$4" "$3/window_atspi_check.py" "$2/velmora.err" || status=$?
        kill "$app" 2>/dev/null; wait "$app" 2>/dev/null
        exit $status
    ' bash "$program" "$work" "$here" "$python" || status=$?
if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
    echo "--- Xvfb's log:" >&2
    cat "$work/xvfb.log" >&2
fi
exit "$status"
