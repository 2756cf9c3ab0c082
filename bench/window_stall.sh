#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The window's stall in the simulated network with ICMP dropped beyond the home
# router (as where providers filter it): during a detection run, and during a
# mapping test against an address that never answers. Needs root; skipped otherwise.
#   bench/window_stall.sh [program]
set -euo pipefail
cd "$(dirname "$0")/.."
program="${1:-build/release/bench/window_stall_bench}"

if [ "$(id -u)" -ne 0 ]; then echo "window_stall: skipped, needs root (network namespaces)"; exit 0; fi
for tool in ip nft socat; do
    command -v "$tool" >/dev/null || { echo "window_stall: skipped, $tool is not installed"; exit 0; }
done
[ -x "$program" ] || { echo "window_stall: no program at $program (bench/run.sh builds it)" >&2; exit 1; }

prefix="ws$$"
simnet=tests/netns/simnet.sh
trap 'bash "$simnet" down --prefix "$prefix" >/dev/null 2>&1 || true' EXIT
bash "$simnet" up --prefix "$prefix" --no-icmp-beyond-router >/dev/null

# 198.51.100.99 is on the Internet host's network, where no host has it: the
# connection waits out its time-out, as against a silent address.
ip netns exec "$prefix-pc" timeout 300 env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp \
    QT_QPA_PLATFORM=offscreen "$program" mapping 198.51.100.99 18080 2>/dev/null
