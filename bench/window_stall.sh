#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The window's stall in the simulated network with ICMP dropped beyond the home
# router (as where providers filter it): during a detection run, and during a
# mapping test against an address that never answers. Needs root; skipped otherwise.
#   bench/window_stall.sh [program]
set -euo pipefail
cd "$(dirname "$0")/.."
program="${1:-build/release/bench/window_stall_bench}"

source bench/simnet_bench.sh
bench_simnet_needs window_stall "$program" ip nft socat
prefix="ws$$"
bench_simnet_up "$prefix" --no-icmp-beyond-router

# The mapping test goes to the public address that the detection run finds: the
# home router's wan address, 203.0.113.5. On the test's port the home router
# passes it on to 198.51.100.99, on the Internet host's network, where no host
# has it: the connection waits out its time-out, as against a silent address.
port=18080
ip netns exec "$prefix-router" nft -f - <<RULES
table ip window_stall {
    chain prerouting {
        type nat hook prerouting priority dstnat; policy accept;
        ip daddr 203.0.113.5 tcp dport $port dnat to 198.51.100.99
    }
}
RULES
ip netns exec "$prefix-pc" timeout 300 env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp \
    QT_QPA_PLATFORM=offscreen "$program" mapping "$port" 2>/dev/null
