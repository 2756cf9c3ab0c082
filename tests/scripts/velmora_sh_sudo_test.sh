#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/velmora.sh run, started through sudo: packages are installed as root,
# while the build and the window run as the user who ran sudo, and the build
# folder (even one that root left behind) ends up the user's.
# It runs a copy of the script in a scratch checkout whose cmake, apt-get and
# debconf-set-selections are stand-ins that write down who ran them; sudo itself
# is stood in for by SUDO_USER, as sudo sets it. The user is "nobody".
# Exit status 77 (skipped) when not root or runuser is missing.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

skip() { echo "SKIPPED: $*" >&2; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (it plays the part of sudo)"
command -v runuser >/dev/null || skip "runuser is missing (Debian package util-linux)"
user=nobody
id "$user" >/dev/null 2>&1 || skip "there is no user $user"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
checkout=$work/checkout
tools=$work/tools
mkdir -p "$checkout/scripts" "$tools"
cp "$source_dir/scripts/velmora.sh" "$checkout/scripts/"
# One package that is surely missing, so that the installation runs.
printf 'build velmora-test-no-such-package\n' >"$checkout/scripts/packages.txt"
# Left behind by an earlier run as root.
mkdir -p "$checkout/build/release/CMakeFiles"
chown -R "$user" "$checkout"
chown root:root "$checkout/build" "$checkout/build/release" "$checkout/build/release/CMakeFiles"
record=$work/record
touch "$record"
chmod 666 "$record"

for tool in apt-get debconf-set-selections; do
    printf '#!/bin/sh\ncat >/dev/null 2>&1 || true\necho "%s $(id -un)" >>%s\n' "$tool" "$record" >"$tools/$tool"
done
# The stand-in cmake configures by making the build folder and builds by
# writing a stand-in velmora that writes down who runs it and with what display.
cat >"$tools/cmake" <<TOOL
#!/bin/sh
echo "cmake \$(id -un) \$*" >>"$record"
case "\$1" in
--preset) mkdir -p "build/\$2" ;;
--build) printf '#!/bin/sh\necho "velmora \$(id -un) HOME=\$HOME DISPLAY=\$DISPLAY" >>"$record"\n' >"build/\$3/velmora"
         chmod +x "build/\$3/velmora" ;;
esac
TOOL
chmod 755 "$tools"/*

status=0
env PATH="$tools:$PATH" SUDO_USER="$user" DISPLAY=:42 HOME=/root \
    bash "$checkout/scripts/velmora.sh" run >"$work/out" 2>&1 || status=$?

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
[ "$status" -eq 0 ] || fail "velmora.sh run exited with $status: $(cat "$work/out")"
home=$(getent passwd "$user" | cut -d: -f6)
expected="apt-get root
debconf-set-selections root
apt-get root
cmake $user --preset release
cmake $user --build --preset release
velmora $user HOME=$home DISPLAY=:42"
[ "$(cat "$record")" = "$expected" ] || fail "expected
$expected
but the record reads
$(cat "$record")"
root_owned=$(find "$checkout/build" -user root)
[ -z "$root_owned" ] || fail "left owned by root: $root_owned"

# Without sudo (SUDO_USER unset) root does everything itself, as before.
: >"$record"
env -u SUDO_USER PATH="$tools:$PATH" DISPLAY=:42 HOME=/root \
    bash "$checkout/scripts/velmora.sh" run >"$work/out" 2>&1 || fail "run as root failed: $(cat "$work/out")"
grep -q "^velmora root HOME=/root DISPLAY=:42$" "$record" || fail "as root, the window did not run as root: $(cat "$record")"

[ "$failures" -eq 0 ] && echo "ok: packages as root, build and window as $user, nothing left owned by root"
exit $((failures > 0))
