#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Takes a screenshot of the real window's save dialog under Xvfb, to show Qt's
# own texts in Traditional Chinese (needs qt6-translations-l10n and xdotool):
#   scripts/screenshot_save_dialog.sh [OUT.png] [BUILD_DIR]
set -euo pipefail
out=${1:-docs/save-dialog.png}
build=$(cd "${2:-build/dev}" && pwd)
work=$(mktemp -d)
app= xvfb=
trap '[ -n "$app" ] && kill "$app" 2>/dev/null; [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT

# Waits up to a minute for a top-level window with the given title; prints its id.
wait_for_window() {
    local id
    for _ in $(seq 600); do
        id=$(xwininfo -root -tree | awk -v title="\"$1\":" 'index($0, title) {print $1; exit}')
        [ -n "$id" ] && { echo "$id"; return; }
        sleep 0.1
    done
    echo "no window \"$1\" appeared" >&2
    return 1
}

exec {displayfd}>"$work/display"
Xvfb -displayfd "$displayfd" -screen 0 1024x768x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
exec {displayfd}>&-
for _ in $(seq 600); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"

# The dialog opens in the working folder: a made-up home with a few entries.
mkdir -p "$work/home/文件" "$work/home/下載"
printf 'Velmora\n' >"$work/home/notes.txt"
(cd "$work/home" && HOME=$work/home QT_QPA_PLATFORM=xcb exec "$build/velmora") &
app=$!
window=$(wait_for_window Velmora)
# The log list fills the window's top; its pop-up menu's second item saves.
eval "$(xwininfo -id "$window" | awk '/Absolute upper-left X/ {print "x=" $4} /Absolute upper-left Y/ {print "y=" $4}')"
xdotool mousemove $((x + 100)) $((y + 80)) click 3
sleep 0.5
xdotool key Down Down Return
dialog=$(wait_for_window 選取輸出檔案路徑與檔案名稱)
sleep "${VELMORA_SCREENSHOT_DELAY:-1}"
import -window "$dialog" "$out"
echo "wrote $out"
