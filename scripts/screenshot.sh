#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Takes a screenshot of the real window under Xvfb: scripts/screenshot.sh [OUT.png] [BUILD_DIR]
set -euo pipefail
out=${1:-docs/screenshot.png}
build=${2:-build/dev}
display=:97
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$app" "$xvfb" 2>/dev/null || true' EXIT
sleep 1
home=$(mktemp -d)
DISPLAY=$display HOME=$home QT_QPA_PLATFORM=xcb "$build/velmora" &
app=$!
sleep "${VELMORA_SCREENSHOT_DELAY:-3}"
id=$(DISPLAY=$display xwininfo -root -tree | awk '/"Velmora"/ {print $1; exit}')
DISPLAY=$display import -window "${id:-root}" -frame "$out" 2>/dev/null || DISPLAY=$display import -window root "$out"
echo "wrote $out"
