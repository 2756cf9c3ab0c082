#!/usr/bin/env bash
# Set-up, build, run and test in one place.
#   scripts/velmora.sh run    install what is missing, build, start the window
#   scripts/velmora.sh test   install what is missing, build, run every test (with the
#                             load tests, and again under the thread sanitizer for the
#                             listener and connection tests) and a short run of each
#                             fuzz target
# Works as root, or as a user with sudo.
set -euo pipefail
cd "$(dirname "$0")/.."

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
    local wanted=() missing=() kind name
    while read -r kind name; do
        case "$kind" in build) wanted+=("$name") ;; test) [ "$1" = test ] && wanted+=("$name") ;; esac
    done < <(grep -v '^#' scripts/packages.txt)
    for name in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed' || missing+=("$name")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        as_root apt-get update -qq
        # The tests start miniupnpd in their own namespaces only: should its service
        # package come along, it must not start or enable a daemon on this machine.
        echo "miniupnpd miniupnpd/start_daemon boolean false" | as_root debconf-set-selections
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}

build() {
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1"
}

case "${1:-}" in
run)
    install_packages build
    build release
    exec build/release/velmora
    ;;
test)
    install_packages test
    build dev
    ctest --preset dev
    build asan
    ctest --preset asan
    build tsan
    ctest --preset tsan
    bash scripts/fuzz.sh
    ;;
*)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
