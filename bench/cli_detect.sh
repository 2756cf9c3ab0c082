#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Peak memory of `velmora-cli detect` against a bare Qt Core program, both run in
# the simulated network (tests/netns/simnet.sh), never against the real Internet.
# Needs root; skipped otherwise.
#   bench/cli_detect.sh [cli_bench]
set -euo pipefail
cd "$(dirname "$0")/.."
runner="${1:-build/release/bench/cli_bench}"

if [ "$(id -u)" -ne 0 ]; then echo "cli_detect: skipped, needs root (network namespaces)"; exit 0; fi
for tool in ip nft socat; do
    command -v "$tool" >/dev/null || { echo "cli_detect: skipped, $tool is not installed"; exit 0; }
done
[ -x "$runner" ] || { echo "cli_detect: no runner at $runner (bench/run.sh builds it)" >&2; exit 1; }

prefix="cb$$"
simnet=tests/netns/simnet.sh
trap 'bash "$simnet" down --prefix "$prefix" >/dev/null 2>&1 || true' EXIT
bash "$simnet" up --prefix "$prefix" >/dev/null

env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp "$runner" detect "$prefix-pc"
