#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A simulated home network and Internet in network namespaces, for the tests.
#
#   simnet.sh up [options]     build the network (an existing one of that prefix is removed first)
#   simnet.sh down [--prefix P] remove it: processes inside, namespaces, hosts files (idempotent)
#
# Namespaces (P is the prefix, "vm" unless --prefix says otherwise):
#   P-pc      the user's computer: eth0 192.168.1.10/24, default route via 192.168.1.1. Its hosts file
#             (/etc/netns/P-pc/hosts, applied by `ip netns exec`) maps checkip.amazonaws.com and
#             dns.google to the Internet host; its resolv.conf points at its own loopback, so no other
#             name resolves and nothing leaves for a real name server.
#   P-router  the home router: lan 192.168.1.1/24, wan 203.0.113.5/24, default via 203.0.113.1,
#             masquerade on wan.
#   P-isp     the provider's router: eth0 203.0.113.1/24 (towards the customer), eth1 198.51.100.1/24.
#   P-inet    an Internet host: eth0 198.51.100.80/24, default via 198.51.100.1; answers ICMP and serves
#             an echo page on TCP port 80 whose body is the caller's address and a line feed.
#   P-outer   only with --double-nat or --cgnat: a second NAT router between the home router and the
#             provider; it takes over wan 203.0.113.5/24 and the home router's wan moves behind it.
#
# Options of `up`:
#   --prefix P              namespace prefix, so that several networks can exist side by side
#   --no-echo               the echo service on the Internet host is down (connections are refused)
#   --no-icmp-beyond-router ICMP is dropped on the home router's wan side, both ways: only the home
#                           router itself answers a route trace
#   --no-icmp               no ICMP answers at all: the home router forwards no ICMP and sends none
#   --double-nat            P-outer is a NAT router on 10.0.0.0/8: home router wan 10.0.0.2/8, outer
#                           lan 10.0.0.1/8, outer wan 203.0.113.5/24
#   --cgnat                 P-outer is a carrier-grade NAT: home router wan 100.64.0.2/10, outer lan
#                           100.64.0.1/10, outer wan 203.0.113.5/24
#   --forward PORT          TCP port forward on the home router: its wan address:PORT -> 192.168.1.10:PORT,
#                           with NAT loopback, so the computer reaches its own public address on PORT
#                           (repeatable). With --double-nat or --cgnat this is the home router's wan address.
#   --outer-forward PORT    with --double-nat or --cgnat: 203.0.113.5:PORT on P-outer -> the home router's
#                           wan address:PORT (repeatable)
#   --forward-udp PORT      as --forward, for UDP (repeatable)
#   --outer-forward-udp PORT
#                           as --outer-forward, for UDP (repeatable)
#   --ping-sockets          open net.ipv4.ping_group_range in P-pc to every group (a new namespace starts
#                           with it closed, even for root)
#   --upnp                  the home router runs miniupnpd (UPnP IGD on lan, HTTP port 5000, and NAT-PMP),
#                           with the nftables chains it fills; the Internet host runs a STUN server on
#                           198.51.100.80 and a second address 198.51.100.81 (UDP 3478 and 3479), which the
#                           daemon asks for its public address, since it takes the documentation ranges used
#                           here for reserved ones. Its files and log are in /run/simnet-P.
#   --upnp-no-stun          as --upnp, but the daemon asks no STUN server and goes by its wan address alone
#   --hostile-igd MODE      instead of miniupnpd, the home router runs tests/netns/hostile_igd.py, a UPnP
#                           gateway on lan port 5000 that misbehaves as MODE says (drip, control-elsewhere,
#                           location-elsewhere, permanent-only; see the script). Requests it receives go to
#                           /run/simnet-P/igd.log. A witness listens on P-pc's own 127.0.0.1:5000 and writes
#                           what reaches it to /run/simnet-P/pc-loopback.log.
#   --service PROGRAM       the Internet host runs velmora-server (PROGRAM is its path) on 198.51.100.80:8080,
#                           with --allow-network 203.0.113.0/24 (the customers' side; 198.51.100.0/24 stays
#                           refused), --udp-source 198.51.100.82 (a second address of the host), --rate 1000/300
#                           and --trusted-proxy 198.51.100.80, behind two reverse proxies of
#                           tests/netns/forwarding_proxy.py on the same host: 198.51.100.80:8081 adds the
#                           client's address to X-Forwarded-For, 198.51.100.80:8082 adds ADDRESS:PORT (malformed).
#                           Its log (standard error) is /run/simnet-P/velmora-server.log.
#   --service-arg ARG       one more argument for velmora-server, after those above (repeatable; a later
#                           --rate replaces the one above, e.g. --service-arg --rate=2/300)
#   --service-user UID      velmora-server runs as this user and group (setpriv --reuid=UID --regid=UID
#                           --clear-groups), e.g. 65534; the program must be readable by it
#
# For example, the service for a Velmora that tests its forward of TCP 8080 and UDP 5300 from P-pc:
#   flock /tmp/velmora-simnet.lock bash tests/netns/simnet.sh up --forward 8080 --forward-udp 5300 \
#       --service build/dev/velmora-server
#   flock /tmp/velmora-simnet.lock ip netns exec vm-pc curl -s http://198.51.100.80:8080/ip   # 203.0.113.5
#
# Every router answers ICMP without rate limit (net.ipv4.icmp_ratelimit=0). Needs root, iproute2,
# nftables, procps (sysctl) and socat; --upnp and --service also python3 (--service-user: setpriv).
# Traffic never leaves these namespaces.
set -euo pipefail

SELF=$(readlink -f "$0")
PREFIX=vm
ROLES=(pc router outer isp inet)

die() { echo "simnet: $*" >&2; exit 1; }
ns() { echo "$PREFIX-$1"; }
in_ns() { local name=$1; shift; ip netns exec "$(ns "$name")" "$@"; }
sysctl_in() { in_ns "$1" sysctl -q -w "$2" >/dev/null; }

# The echo page, served by socat for one connection on standard input and output.
serve_echo_page() {
    local line body
    while IFS= read -r -t 5 line; do
        line=${line%$'\r'}
        [ -z "$line" ] && break
    done
    body="${SOCAT_PEERADDR:-0.0.0.0}"$'\n'
    printf 'HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
        "${#body}" "$body"
}

down() {
    local role name pids
    for role in "${ROLES[@]}"; do
        name=$(ns "$role")
        if ip netns list | awk '{print $1}' | grep -qx -- "$name"; then
            # A process left inside would keep the namespace alive after `ip netns del`.
            pids=$(ip netns pids "$name" || true)
            if [ -n "$pids" ]; then
                kill $pids 2>/dev/null || true
                for _ in 1 2 3 4 5 6 7 8 9 10; do
                    pids=$(ip netns pids "$name" || true)
                    [ -z "$pids" ] && break
                    sleep 0.1
                done
                [ -n "$pids" ] && kill -9 $pids 2>/dev/null || true
            fi
            ip netns del "$name" 2>/dev/null || true
        fi
        rm -rf "/etc/netns/$name"
    done
    rm -rf "/run/simnet-$PREFIX"
}

# veth pair: interface $2 in namespace $1 and interface $4 in namespace $3.
link() {
    ip -n "$(ns "$1")" link add "$2" type veth peer name "$4" netns "$(ns "$3")"
    ip -n "$(ns "$1")" link set "$2" up
    ip -n "$(ns "$3")" link set "$4" up
}

addr() { ip -n "$(ns "$1")" addr add "$3" dev "$2"; }
route() { ip -n "$(ns "$1")" route add default via "$2"; }

# NAT router rules: masquerade on wan, optional port forwards with NAT loopback, ICMP filters.
nat_rules() {
    local role=$1 wan_addr=$2 lan_net=$3 target=$4 icmp=$5
    shift 5
    local ports=("$@") rules="" port
    # Each is PORT (TCP) or udp/PORT.
    for port in "${ports[@]}"; do
        case "$port" in
        udp/*) rules+="        ip daddr $wan_addr udp dport ${port#udp/} dnat to $target:${port#udp/}"$'\n' ;;
        *) rules+="        ip daddr $wan_addr tcp dport $port dnat to $target:$port"$'\n' ;;
        esac
    done
    local forward_rules="" output_rules=""
    case "$icmp" in
    beyond)
        forward_rules=$'        oifname "wan" meta l4proto icmp drop\n        iifname "wan" meta l4proto icmp drop\n' ;;
    none)
        forward_rules=$'        meta l4proto icmp drop\n'
        output_rules=$'        meta l4proto icmp drop\n' ;;
    esac
    in_ns "$role" nft -f - <<EOF
table ip simnet {
    chain prerouting {
        type nat hook prerouting priority dstnat; policy accept;
$rules    }
    chain postrouting {
        type nat hook postrouting priority srcnat; policy accept;
        oifname "wan" masquerade
        oifname "lan" ct status dnat ip saddr $lan_net masquerade
    }
    chain forward {
        type filter hook forward priority filter; policy accept;
$forward_rules    }
    chain output {
        type filter hook output priority filter; policy accept;
$output_rules    }
}
EOF
}

wait_for_port() {
    local role=$1 port=$2 tries=${3:-50}
    for _ in $(seq 1 "$tries"); do
        in_ns "$role" ss -Hltn "sport = :$port" | grep -q . && return 0
        sleep 0.1
    done
    die "nothing listens on port $port in $(ns "$role")"
}

up() {
    local echo=1 icmp=all outer="" ping_sockets=0 upnp=0 stun=1 hostile_igd="" forwards=() outer_forwards=()
    local service="" service_user="" service_args=()
    while [ $# -gt 0 ]; do
        case "$1" in
        --prefix) PREFIX=${2:?}; shift ;;
        --no-echo) echo=0 ;;
        --no-icmp-beyond-router) icmp=beyond ;;
        --no-icmp) icmp=none ;;
        --double-nat) outer=double ;;
        --cgnat) outer=cgnat ;;
        --forward) forwards+=("${2:?}"); shift ;;
        --outer-forward) outer_forwards+=("${2:?}"); shift ;;
        --forward-udp) forwards+=("udp/${2:?}"); shift ;;
        --outer-forward-udp) outer_forwards+=("udp/${2:?}"); shift ;;
        --service) service=${2:?}; shift ;;
        --service-arg) service_args+=("${2:?}"); shift ;;
        --service-user) service_user=${2:?}; shift ;;
        --ping-sockets) ping_sockets=1 ;;
        --upnp) upnp=1 ;;
        --upnp-no-stun) upnp=1; stun=0 ;;
        --hostile-igd) hostile_igd=${2:?}; shift ;;
        *) die "unknown option $1" ;;
        esac
        shift
    done
    [ "$(id -u)" -eq 0 ] || die "needs root"
    down

    local roles=(pc router isp inet) role
    [ -n "$outer" ] && roles+=(outer)
    for role in "${roles[@]}"; do
        ip netns add "$(ns "$role")"
        ip -n "$(ns "$role")" link set lo up
        sysctl_in "$role" net.ipv4.icmp_ratelimit=0
    done

    link pc eth0 router lan
    addr pc eth0 192.168.1.10/24
    addr router lan 192.168.1.1/24
    route pc 192.168.1.1

    local router_wan=203.0.113.5
    if [ -n "$outer" ]; then
        local outer_lan outer_net
        if [ "$outer" = double ]; then
            router_wan=10.0.0.2; outer_lan=10.0.0.1; outer_net=8
        else
            router_wan=100.64.0.2; outer_lan=100.64.0.1; outer_net=10
        fi
        link router wan outer lan
        addr router wan "$router_wan/$outer_net"
        addr outer lan "$outer_lan/$outer_net"
        route router "$outer_lan"
        link outer wan isp eth0
        addr outer wan 203.0.113.5/24
        route outer 203.0.113.1
        sysctl_in outer net.ipv4.ip_forward=1
        nat_rules outer 203.0.113.5 "$outer_lan/$outer_net" "$router_wan" all "${outer_forwards[@]}"
    else
        [ ${#outer_forwards[@]} -eq 0 ] || die "--outer-forward needs --double-nat or --cgnat"
        link router wan isp eth0
        addr router wan 203.0.113.5/24
        route router 203.0.113.1
    fi
    addr isp eth0 203.0.113.1/24
    link isp eth1 inet eth0
    addr isp eth1 198.51.100.1/24
    addr inet eth0 198.51.100.80/24
    route inet 198.51.100.1

    sysctl_in router net.ipv4.ip_forward=1
    sysctl_in isp net.ipv4.ip_forward=1
    nat_rules router "$router_wan" 192.168.1.0/24 192.168.1.10 "$icmp" "${forwards[@]}"
    if [ "$ping_sockets" -eq 1 ]; then
        sysctl_in pc "net.ipv4.ping_group_range=0 2147483647"
    fi

    mkdir -p "/etc/netns/$(ns pc)"
    cat >"/etc/netns/$(ns pc)/hosts" <<EOF
127.0.0.1	localhost
::1	localhost ip6-localhost ip6-loopback
198.51.100.80	checkip.amazonaws.com dns.google
EOF
    echo "nameserver 127.0.0.1" >"/etc/netns/$(ns pc)/resolv.conf"

    if [ "$echo" -eq 1 ]; then
        setsid ip netns exec "$(ns inet)" socat -T 10 TCP4-LISTEN:80,fork,reuseaddr \
            EXEC:"bash $SELF _serve-echo-page" </dev/null >/dev/null 2>&1 &
        wait_for_port inet 80
    fi
    if [ "$upnp" -eq 1 ]; then
        start_upnp "$stun"
    fi
    if [ -n "$hostile_igd" ]; then
        start_hostile_igd "$hostile_igd"
    fi
    if [ -n "$service" ]; then
        start_service "$service" "$service_user" "${service_args[@]}"
    fi
}

# velmora-server on the Internet host, and the reverse proxies in front of it.
start_service() {
    local program=$1 user=$2 dir="/run/simnet-$PREFIX" as=()
    shift 2
    [ -x "$program" ] || die "--service: $program is not a program"
    mkdir -p "$dir"
    : >"$dir/velmora-server.log"
    chmod 0644 "$dir/velmora-server.log"
    addr inet eth0 198.51.100.82/24
    [ -n "$user" ] && as=(setpriv --reuid="$user" --regid="$user" --clear-groups)
    setsid ip netns exec "$(ns inet)" "${as[@]}" "$program" --listen 198.51.100.80:8080 \
        --allow-network 203.0.113.0/24 --udp-source 198.51.100.82 --rate 1000/300 \
        --trusted-proxy 198.51.100.80 "$@" </dev/null >>"$dir/velmora-server.log" 2>&1 &
    local proxy
    proxy="$(dirname "$SELF")/forwarding_proxy.py"
    setsid ip netns exec "$(ns inet)" python3 "$proxy" 198.51.100.80 8081 198.51.100.80 8080 \
        </dev/null >"$dir/proxy.log" 2>&1 &
    setsid ip netns exec "$(ns inet)" python3 "$proxy" 198.51.100.80 8082 198.51.100.80 8080 --with-port \
        </dev/null >"$dir/proxy-with-port.log" 2>&1 &
    local tries
    for tries in $(seq 1 100); do
        in_ns inet ss -Hltn "sport = :8080" | grep -q . && break
        [ "$tries" -eq 100 ] && die "velmora-server did not start: $(cat "$dir/velmora-server.log")"
        sleep 0.1
    done
    wait_for_port inet 8081 100
    wait_for_port inet 8082 100
}

start_hostile_igd() {
    local mode=$1 dir="/run/simnet-$PREFIX"
    mkdir -p "$dir"
    : >"$dir/igd.log"
    : >"$dir/pc-loopback.log"
    chmod 0644 "$dir/igd.log" "$dir/pc-loopback.log"
    setsid ip netns exec "$(ns router)" python3 "$(dirname "$SELF")/hostile_igd.py" "$mode" 192.168.1.1 \
        "$dir/igd.log" </dev/null >"$dir/hostile_igd.out" 2>&1 &
    setsid ip netns exec "$(ns pc)" socat -u TCP4-LISTEN:5000,bind=127.0.0.1,fork,reuseaddr \
        OPEN:"$dir/pc-loopback.log",append </dev/null >/dev/null 2>&1 &
    wait_for_port router 5000
    wait_for_port pc 5000
    wait_for_udp_port router 1900
}

wait_for_udp_port() {
    local role=$1 port=$2 tries=${3:-50}
    for _ in $(seq 1 "$tries"); do
        in_ns "$role" ss -Hlun "sport = :$port" | grep -q . && return 0
        sleep 0.1
    done
    die "nothing listens on UDP port $port in $(ns "$role")"
}

# miniupnpd on the home router, and the STUN server it asks on the Internet host.
start_upnp() {
    local stun=$1 dir="/run/simnet-$PREFIX"
    mkdir -p "$dir"
    addr inet eth0 198.51.100.81/24
    setsid ip netns exec "$(ns inet)" python3 "$(dirname "$SELF")/stun_server.py" 198.51.100.80 198.51.100.81 3478 \
        </dev/null >"$dir/stun.log" 2>&1 &
    wait_for_udp_port inet 3479

    # The daemon adds its rules to these chains but does not create them.
    in_ns router nft -f - <<EOF
table inet filter {
    chain forward {
        type filter hook forward priority filter; policy accept;
        jump miniupnpd
    }
    chain miniupnpd {
    }
    chain prerouting {
        type nat hook prerouting priority dstnat; policy accept;
        jump prerouting_miniupnpd
    }
    chain postrouting {
        type nat hook postrouting priority srcnat; policy accept;
        jump postrouting_miniupnpd
    }
    chain prerouting_miniupnpd {
    }
    chain postrouting_miniupnpd {
    }
}
EOF
    cat >"$dir/miniupnpd.conf" <<EOF
ext_ifname=wan
listening_ip=lan
http_port=5000
enable_upnp=yes
enable_natpmp=yes
secure_mode=yes
ipv6_disable=yes
ext_perform_stun=$([ "$stun" -eq 1 ] && echo yes || echo no)
ext_stun_host=198.51.100.80
ext_stun_port=3478
uuid=3c8e5f6a-7a4e-4f57-9d1b-5e1f0b2a7c11
allow 1024-65535 192.168.1.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF
    setsid ip netns exec "$(ns router)" miniupnpd -d -f "$dir/miniupnpd.conf" -P "$dir/miniupnpd.pid" \
        </dev/null >"$dir/miniupnpd.log" 2>&1 &
    # Behind another NAT the daemon's STUN check waits 3 s per round, for several
    # rounds, before it serves.
    wait_for_udp_port router 5351 300
}


case "${1:-}" in
up) shift; up "$@" ;;
down)
    shift
    while [ $# -gt 0 ]; do
        case "$1" in
        --prefix) PREFIX=${2:?}; shift ;;
        *) die "unknown option $1" ;;
        esac
        shift
    done
    down
    ;;
_serve-echo-page) serve_echo_page ;;
*) echo "usage: $0 up [options] | down [--prefix P]" >&2; exit 2 ;;
esac
