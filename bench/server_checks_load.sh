#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# velmora-server under a full load of checks: GET /ip's latency (p50, p99) and
# the service's peak memory (VmHWM) while 1000 checks wait on a target that
# never answers. Two network namespaces of its own joined by a veth pair: the
# service on 198.18.0.1:8080, the load (bench/server_checks_load.cpp) on
# 198.18.0.2, whose nftables drop everything that arrives on the checked port,
# so that every connect-back waits out its connect timeout. All checks come
# from one address: the options raise the rate and lift the per-address
# connection cap. Needs root; skipped otherwise. Takes the simulated network's
# lock (/tmp/velmora-simnet.lock) while the namespaces exist.
#   bench/server_checks_load.sh [BENCH_DIR [VELMORA_SERVER]]
# BENCH_SERVER_CHECKS (default 1000) checks, BENCH_SERVER_CHECKS_SECONDS (10) of /ip.
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${1:-build/release/bench}"
server="${2:-$(dirname "$bin")/server/velmora-server}"
checks="${BENCH_SERVER_CHECKS:-1000}"
seconds="${BENCH_SERVER_CHECKS_SECONDS:-10}"
target_port=5999

source bench/simnet_bench.sh
bench_simnet_needs server_checks "$bin/server_checks_load" ip nft
[ -x "$server" ] || { echo "server_checks: no program at $server (bench/run.sh builds it)" >&2; exit 1; }

exec 9>/tmp/velmora-simnet.lock
flock 9
prefix="vsc$$"
srv="$prefix-srv"
cli="$prefix-cli"
log=$(mktemp)
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    ip netns del "$cli" 2>/dev/null || true
    ip netns del "$srv" 2>/dev/null || true
    rm -f "$log"
}
trap cleanup EXIT

ip netns add "$srv"
ip netns add "$cli"
ip -n "$srv" link add eth0 type veth peer name eth0 netns "$cli"
ip -n "$srv" addr add 198.18.0.1/24 dev eth0
ip -n "$cli" addr add 198.18.0.2/24 dev eth0
for name in "$srv" "$cli"; do
    ip -n "$name" link set lo up
    ip -n "$name" link set eth0 up
done
ip netns exec "$cli" nft -f - <<EOF
table inet velmora_bench {
    chain input {
        type filter hook input priority 0; policy accept;
        tcp dport $target_port drop
    }
}
EOF

# 198.18.0.0/15 is the benchmarking range: special-purpose, so it must be allowed.
ip netns exec "$srv" "$server" --listen 198.18.0.1:8080 --allow-network 198.18.0.0/15 \
    --rate 1000000/1 --max-connections-per-address 0 --max-checks "$checks" \
    --max-connections $((checks + 1000)) 2>"$log" &
server_pid=$!
for _ in $(seq 100); do
    grep -q "listening on" "$log" && break
    sleep 0.1
done
grep -q "listening on" "$log" || { cat "$log" >&2; echo "server_checks: the service did not start" >&2; exit 1; }

ip netns exec "$cli" "$bin/server_checks_load" 198.18.0.1 8080 "$target_port" "$checks" "$seconds" "$server_pid"
echo "server_checks: $(grep -c 'result=timed-out' "$log") checks timed out, $(grep -c 'result=' "$log") logged in all"
