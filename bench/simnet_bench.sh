# SPDX-License-Identifier: MIT
# Set-up shared by the benchmarks that run in the simulated network
# (tests/netns/simnet.sh). Sourced from the repository's top folder.

# bench_simnet_needs NAME PROGRAM TOOL...: ends the benchmark with a note (status
# 0) unless it runs as root with every TOOL, and with status 1 when PROGRAM has
# not been built.
bench_simnet_needs() {
    local name=$1 program=$2 tool
    shift 2
    if [ "$(id -u)" -ne 0 ]; then echo "$name: skipped, needs root (network namespaces)"; exit 0; fi
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "$name: skipped, $tool is not installed"; exit 0; }
    done
    [ -x "$program" ] || { echo "$name: no program at $program (bench/run.sh builds it)" >&2; exit 1; }
}

# bench_simnet_up PREFIX [simnet.sh options]: builds the simulated network with
# namespaces PREFIX-<role>, and removes it when the benchmark exits.
bench_simnet_up() {
    local prefix=$1
    shift
    trap "bash tests/netns/simnet.sh down --prefix '$prefix' >/dev/null 2>&1 || true" EXIT
    bash tests/netns/simnet.sh up --prefix "$prefix" "$@" >/dev/null
}
