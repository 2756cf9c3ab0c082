#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Peak memory of `velmora-cli detect` against a bare Qt Core program, both run in
# the simulated network (tests/netns/simnet.sh), never against the real Internet.
# Needs root; skipped otherwise.
#   bench/cli_detect.sh [cli_bench]
set -euo pipefail
cd "$(dirname "$0")/.."
runner="${1:-build/release/bench/cli_bench}"

source bench/simnet_bench.sh
bench_simnet_needs cli_detect "$runner" ip nft socat
prefix="cb$$"
bench_simnet_up "$prefix"

env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp "$runner" detect "$prefix-pc"
