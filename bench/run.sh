#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the release preset and runs every benchmark, one after the other.
#   bench/run.sh            all benchmarks
#   bench/run.sh startup    only those whose name contains "startup"
# Each figure is a ratio against a reference measured in the same run; rerun on
# a quiet machine before comparing figures between runs.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release -DVELMORA_BENCH=ON >/dev/null
cmake --build --preset release
bin=build/release/bench
filter="${1:-}"

run() {
    local name="$1"; shift
    [[ -z "$filter" || "$name" == *"$filter"* ]] || return 0
    echo "== $name"
    "$@"
}

export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
run startup "$bin/startup_bench"
run cli_version "$bin/cli_bench" version
run cli_detect bench/cli_detect.sh "$bin/cli_bench"
run log_writer "$bin/log_writer_bench" 2>/dev/null
run connection "$bin/connection_bench" 2>/dev/null
run server "$bin/server_throughput_bench"
run server_ip "$bin/server_ip_bench"
run server_checks bench/server_checks_load.sh "$bin"
run detection_netem bench/detection_netem.sh
