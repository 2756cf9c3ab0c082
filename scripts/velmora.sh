#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Set-up, build, run and test in one place.
#   scripts/velmora.sh run    install what is missing, build, start the window
#   scripts/velmora.sh test   install what is missing, build, run every test (with the
#                             load tests, and again under the thread sanitizer for the
#                             listener and connection tests) and a short run of each
#                             fuzz target
# Works as root, or as a user with sudo. Started through sudo (sudo bash
# scripts/velmora.sh run), it installs packages with root's rights but builds
# and starts the window as the user who ran sudo.
set -euo pipefail
cd "$(dirname "$0")/.."

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# The user who ran sudo, when this runs as root through sudo; else empty.
invoking_user() {
    if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
        echo "$SUDO_USER"
    fi
}

# Runs a command as the invoking user under sudo, otherwise as is. A build made
# as root would leave root-owned files in the user's checkout, and the window
# has no reason to run with root's rights. sudo keeps DISPLAY and XAUTHORITY;
# the session's runtime folder and bus are the user's own.
as_user() {
    local user uid home
    user=$(invoking_user)
    if [ -z "$user" ]; then
        "$@"
        return
    fi
    uid=$(id -u "$user")
    home=$(getent passwd "$user" | cut -d: -f6)
    local env=(HOME="$home" USER="$user" LOGNAME="$user")
    if [ -d "/run/user/$uid" ]; then
        env+=(XDG_RUNTIME_DIR="/run/user/$uid")
        [ -S "/run/user/$uid/bus" ] && env+=(DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/bus")
    fi
    runuser -u "$user" -- env "${env[@]}" "$@"
}

# An earlier run as root may have left a root-owned build folder behind, which
# the user's build could not write to.
give_build_folder_to_user() {
    local user
    user=$(invoking_user)
    if [ -n "$user" ] && [ -e build ]; then
        chown -R "$user:$(id -gn "$user")" build
    fi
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
    give_build_folder_to_user
    as_user bash -c "$(declare -f build); build release"
    as_user build/release/velmora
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
