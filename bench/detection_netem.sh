#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The detection run in the simulated network with a delay on every link
# (tc netem, each direction): its wall time against the waits that the run must
# make. Needs root and the simulated network's tools; skipped otherwise.
#   bench/detection_netem.sh [driver] [delay ms]
# The driver is the detection driver of the tests, built by the release preset.
#
# Waits that the run must make, with d the delay per link and direction: the echo
# page is three links away (computer, home router, provider, Internet host), and
# its fetch takes two round trips (connect, request to first byte): 2 x 6d, plus
# the time the simulated service takes to answer (measured with curl, without the
# delays' share). Hop k of the trace is k links away: a round trip of 2kd.
# Between hops, 1000 ms.
set -euo pipefail
cd "$(dirname "$0")/.."
driver="${1:-build/release/bench/detect_driver_bench}"
delay="${2:-20}"
runs="${BENCH_DETECTION_RUNS:-7}"

source bench/simnet_bench.sh
bench_simnet_needs detection_netem "$driver" ip tc nft socat
prefix="vb$$"
bench_simnet_up "$prefix"

# A kernel built without sch_netem cannot delay the links: the waits are then the
# pauses and the veth round trips alone, and the overhead is measured all the same.
if ! tc -n "$prefix-pc" qdisc add dev eth0 root netem delay "${delay}ms" 2>/dev/null; then
    echo "detection_netem: this kernel has no netem qdisc; measuring without link delays"
    delay=0
else
    tc -n "$prefix-pc" qdisc del dev eth0 root
    for role in pc router isp inet; do
        for dev in $(ip -n "$prefix-$role" -o link show | awk -F': ' '{print $2}' | cut -d@ -f1); do
            [ "$dev" = lo ] && continue
            tc -n "$prefix-$role" qdisc add dev "$dev" root netem delay "${delay}ms"
        done
    done
fi

# The simulated echo service starts a shell for every request; how long it takes
# to answer is a wait of the run too, measured with curl just before each run.
echo_wait() {
    if command -v curl >/dev/null; then
        ip netns exec "$prefix-pc" curl -s -o /dev/null --noproxy '*' -w '%{time_starttransfer}' \
            http://checkip.amazonaws.com/ | awk '{printf "%.1f", $1 * 1000}'
    else
        echo 0
    fi
}

overheads=()
for _ in $(seq "$runs"); do
    service=$(echo_wait)
    out=$(ip netns exec "$prefix-pc" timeout 120 env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp \
          QT_QPA_PLATFORM=offscreen "$driver" 2>/dev/null)
    elapsed=$(awk -F'\t' '$1 == "ELAPSED" {print $2}' <<<"$out")
    # Hops sent: every reply and time-out line of the trace.
    hops=$(grep -cE $'^LOG\t[0-9A-F]{6}\t(\\[[0-9:]{8}\\] )? *[0-9]+ +(Reply from|\\*)' <<<"$out" || true)
    gateway=$(awk -F'\t' '$1 == "FIELD" && $2 == "gateway" {print $3}' <<<"$out")
    required=$(awk -v d="$delay" -v h="$hops" -v s="$service" 'BEGIN { w = s + 2 * 6 * d; for (k = 1; k <= h; k++) w += 2 * k * d; w += (h - 1) * 1000; print w }')
    overhead=$(awk -v e="$elapsed" -v r="$required" 'BEGIN { printf "%.1f", e - r }')
    printf '%-44s %14.3f ms (hops %d, gateway %s, echo service %s ms, required %.0f ms)\n' "detection.netem.elapsed" "$elapsed" "$hops" "$gateway" "$service" "$required"
    overheads+=("$overhead")
done
median=$(printf '%s\n' "${overheads[@]}" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}')
printf '%-44s %14.3f ms\n' "detection.netem.overhead (goal < 50 ms)" "$median"
