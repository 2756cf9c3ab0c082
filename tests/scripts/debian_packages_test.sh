#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages, built as the README says: a release build of its own
# (preset package, in build/package), `cpack -G DEB`, then
#   - lintian: no error and no warning;
#   - dpkg-deb -I: the control fields, and the Depends: exactly the packages of
#     the libraries each program links (read with readelf, found with dpkg -S),
#     plus, for the window only, the Traditional Chinese font alternative;
#     velmora-server's conffile and maintainer scripts;
#   - dpkg-deb -c: each package holds exactly its own files (no overlap), the
#     programs executable, the manual pages and changelogs gzipped, the
#     copyright the licence's text;
#   - installation into a clean Debian chroot (debootstrap --variant=minbase,
#     cached in build/package-chroot/base and used through an overlay so that it
#     stays clean): apt installs velmora-cli alone, then velmora, then
#     velmora-server, with their dependencies and without recommended packages;
#     the programs' --version run from the installed files, a Traditional
#     Chinese font is there, velmora-server's postinst made its token key and
#     purging the package removes it.
#     Where no chroot can be made (no debootstrap, no mirror), the packages are
#     unpacked with dpkg -x and the programs run with this machine's libraries,
#     and the test says so.
# Usage: debian_packages_test.sh VERSION [BUILD_DIR [CHROOT_CACHE]]
# Exit status 77 (skipped) when not root or a tool is missing.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
version=${1:?usage: $0 VERSION [BUILD_DIR [CHROOT_CACHE]]}
build_dir=${2:-$source_dir/build/package}
chroot_cache=${3:-$source_dir/build/package-chroot}

skip() { echo "SKIPPED: $*" >&2; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (chroot, mounts)"
for tool in cmake cpack ninja dpkg-deb dpkg-shlibdeps dpkg-architecture lintian readelf file gzip unshare flock findmnt; do
    command -v "$tool" >/dev/null || skip "$tool is missing (scripts/packages.txt lists its package)"
done

# Mounts (the chroot's overlay, /proc, the package cache) live in a mount
# namespace of this test's own, so none outlives it, even when it is killed.
if [ -z "${VELMORA_PACKAGE_TEST_NAMESPACE:-}" ]; then
    exec unshare --mount --propagation private env VELMORA_PACKAGE_TEST_NAMESPACE=1 bash "$0" "$@"
fi

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
step() { echo "== $*"; }

arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
fonts="fonts-noto-cjk | fonts-arphic-uming | fonts-wqy-zenhei"
maintainer="Quintaro <support@quintaro.com>"
mkdir -p "$build_dir" "$chroot_cache"
# One run at a time uses the build folder and the chroot cache.
exec 9>"$chroot_cache/.lock"
flock -w 2400 9 || { echo "FAIL: another run held $chroot_cache/.lock for 40 minutes" >&2; exit 1; }
# Scratch folders of runs that were killed: their mounts went with their mount
# namespace.
for stale in "$chroot_cache"/run.*; do
    if [ -d "$stale" ] && ! findmnt -rn -o TARGET | grep -qF "$stale/"; then rm -rf --one-file-system "$stale"; fi
done
work=$(mktemp -d "$chroot_cache/run.XXXXXX")
chroot_root=$work/root

# Unmounts what is mounted below the scratch folder, deepest first, and removes
# it only when nothing is mounted there any more.
cleanup() {
    local mounts
    mounts=$(findmnt -rn -o TARGET | grep -F "$work/" | sort -r || true)
    for m in $mounts; do umount "$m" 2>/dev/null || umount -l "$m" || true; done
    if findmnt -rn -o TARGET | grep -qF "$work/"; then
        echo "left $work in place: still mounted" >&2
    else
        rm -rf --one-file-system "$work"
    fi
}
trap cleanup EXIT

# Runs a command, keeping its output in a log shown only when it fails.
logged() {
    local log=$work/$1.log
    shift
    if ! "$@" >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        return 1
    fi
}

step "release build in $build_dir"
cd "$source_dir"
logged configure cmake --preset package -B "$build_dir"
# Two jobs: other tests run beside this one on a 2-core machine.
logged build cmake --build "$build_dir" --parallel 2 --target velmora velmora-cli velmora-server

step "cpack -G DEB"
rm -f "$build_dir"/*.deb
(cd "$build_dir" && logged cpack cpack -G DEB)
declare -A deb=(
    [velmora]=$build_dir/velmora_${version}_${arch}.deb
    [velmora-cli]=$build_dir/velmora-cli_${version}_${arch}.deb
    [velmora-server]=$build_dir/velmora-server_${version}_${arch}.deb
)
packages=(velmora velmora-cli velmora-server)
# Where each package's program and manual page are, and the page's source.
declare -A program=([velmora]=/usr/bin/velmora [velmora-cli]=/usr/bin/velmora-cli
                    [velmora-server]=/usr/sbin/velmora-server)
declare -A manual=([velmora]=/usr/share/man/man1/velmora.1.gz [velmora-cli]=/usr/share/man/man1/velmora-cli.1.gz
                   [velmora-server]=/usr/share/man/man8/velmora-server.8.gz)
declare -A manual_source=([velmora]=docs/velmora.1 [velmora-cli]=docs/velmora-cli.1
                          [velmora-server]=packaging/velmora-server.8)
for pkg in "${!deb[@]}"; do
    [ -f "${deb[$pkg]}" ] || { echo "FAIL: cpack wrote no ${deb[$pkg]}" >&2; ls "$build_dir"/*.deb >&2 || true; exit 1; }
done

step "lintian"
# lintian warns that it runs as root; that is all it has to say about that.
if ! lintian --fail-on error,warning --display-info "${deb[velmora]}" "${deb[velmora-cli]}" "${deb[velmora-server]}" \
     >"$work/lintian.log" 2>&1; then
    cat "$work/lintian.log" >&2
    fail "lintian reports errors or warnings"
else
    grep -v 'running with root privileges' "$work/lintian.log" || true
fi

step "control fields"
# package field value
control_cases=(
    "velmora Package velmora"
    "velmora-cli Package velmora-cli"
    "velmora-server Package velmora-server"
)
for pkg in "${packages[@]}"; do
    control_cases+=("$pkg Version $version" "$pkg Architecture $arch" "$pkg Maintainer $maintainer"
                    "$pkg Section net" "$pkg Homepage http://www.quintaro.com/")
done
for case in "${control_cases[@]}"; do
    read -r pkg field want <<<"$case"
    got=$(dpkg-deb -f "${deb[$pkg]}" "$field")
    [ "$got" = "$want" ] || fail "$pkg: $field is '$got', not '$want'"
done
for pkg in "${packages[@]}"; do
    summary=$(dpkg-deb -f "${deb[$pkg]}" Description | sed -n 1p)
    [ -n "$summary" ] || fail "$pkg: no description"
done

step "files"
# package path mode
file_cases=(
    "velmora ./usr/bin/velmora -rwxr-xr-x"
    "velmora ./usr/share/applications/com.quintaro.Velmora.desktop -rw-r--r--"
    "velmora ./usr/share/metainfo/com.quintaro.Velmora.metainfo.xml -rw-r--r--"
    "velmora ./usr/share/icons/hicolor/scalable/apps/com.quintaro.Velmora.svg -rw-r--r--"
    "velmora ./usr/share/man/man1/velmora.1.gz -rw-r--r--"
    "velmora ./usr/share/doc/velmora/copyright -rw-r--r--"
    "velmora ./usr/share/doc/velmora/changelog.gz -rw-r--r--"
    "velmora-cli ./usr/bin/velmora-cli -rwxr-xr-x"
    "velmora-cli ./usr/share/man/man1/velmora-cli.1.gz -rw-r--r--"
    "velmora-cli ./usr/share/doc/velmora-cli/copyright -rw-r--r--"
    "velmora-cli ./usr/share/doc/velmora-cli/changelog.gz -rw-r--r--"
    "velmora-server ./usr/sbin/velmora-server -rwxr-xr-x"
    "velmora-server ./usr/share/man/man8/velmora-server.8.gz -rw-r--r--"
    "velmora-server ./lib/systemd/system/velmora-server.service -rw-r--r--"
    "velmora-server ./lib/systemd/system/velmora-server.socket -rw-r--r--"
    "velmora-server ./etc/velmora-server/velmora-server.conf -rw-r--r--"
    "velmora-server ./usr/share/doc/velmora-server/SERVER.md -rw-r--r--"
    "velmora-server ./usr/share/doc/velmora-server/copyright -rw-r--r--"
    "velmora-server ./usr/share/doc/velmora-server/changelog.gz -rw-r--r--"
    "velmora-server ./usr/share/lintian/overrides/velmora-server -rw-r--r--"
)
for pkg in "${packages[@]}"; do
    # Every entry that is not a folder, as "path mode".
    dpkg-deb -c "${deb[$pkg]}" | awk '$1 !~ /^d/ {print $6, $1}' | sort >"$work/$pkg.files"
    for case in "${file_cases[@]}"; do
        read -r owner path mode <<<"$case"
        if [ "$owner" = "$pkg" ]; then echo "$path $mode"; fi
    done | sort >"$work/$pkg.expected"
    if ! diff -u "$work/$pkg.expected" "$work/$pkg.files" >"$work/$pkg.diff"; then
        cat "$work/$pkg.diff" >&2
        fail "$pkg: its files are not the expected ones (- expected, + in the package)"
    fi
    # The packages unpacked side by side, as they would be installed.
    mkdir -p "$work/unpacked"
    dpkg-deb -x "${deb[$pkg]}" "$work/unpacked"
done
overlap=$(for pkg in "${packages[@]}"; do cut -d' ' -f1 "$work/$pkg.files"; done | sort | uniq -d)
[ -z "$overlap" ] || fail "files in more than one package: $overlap"

# Manual pages: their sources, gzipped. Copyright: packaging/copyright, whose
# licence text is the text of LICENSE.
for pkg in "${packages[@]}"; do
    page=$work/unpacked${manual[$pkg]}
    if [ -f "$page" ] && ! cmp -s <(gzip -dc "$page") "$source_dir/${manual_source[$pkg]}"; then
        fail "${manual[$pkg]} is not ${manual_source[$pkg]}"
    fi
    copyright=$work/unpacked/usr/share/doc/$pkg/copyright
    if [ -f "$copyright" ] && ! cmp -s "$copyright" "$source_dir/packaging/copyright"; then
        fail "$pkg: copyright is not packaging/copyright"
    fi
done
if ! diff -u <(sed -n '/^Permission is hereby granted/,$p' "$source_dir/LICENSE") \
             <(sed -n '/^ Permission is hereby granted/,$p' "$source_dir/packaging/copyright" |
               sed -e 's/^ //' -e 's/^\.$//') >"$work/licence.diff"; then
    cat "$work/licence.diff" >&2
    fail "the licence text in packaging/copyright differs from LICENSE"
fi
# velmora-server's units, settings and document are the project's files.
for pair in lib/systemd/system/velmora-server.service:packaging/velmora-server.service \
            lib/systemd/system/velmora-server.socket:packaging/velmora-server.socket \
            etc/velmora-server/velmora-server.conf:packaging/velmora-server.conf \
            usr/share/doc/velmora-server/SERVER.md:docs/SERVER.md; do
    cmp -s "$work/unpacked/${pair%%:*}" "$source_dir/${pair#*:}" || fail "/${pair%%:*} is not ${pair#*:}"
done

step "control files of velmora-server"
dpkg-deb -e "${deb[velmora-server]}" "$work/server-control"
[ "$(cat "$work/server-control/conffiles" 2>/dev/null)" = /etc/velmora-server/velmora-server.conf ] ||
    fail "velmora-server: conffiles does not name /etc/velmora-server/velmora-server.conf alone"
for script in postinst postrm; do
    [ "$(stat -c %a "$work/server-control/$script" 2>/dev/null)" = 755 ] || fail "velmora-server: no executable $script"
    cmp -s "$work/server-control/$script" "$source_dir/packaging/velmora-server.$script" ||
        fail "velmora-server: $script is not packaging/velmora-server.$script"
done

step "dependencies"
# Depends as one alternative group per line, without version constraints.
depends_groups() {
    dpkg-deb -f "$1" Depends | tr ',' '\n' | sed -e 's/([^)]*)//g' -e 's/  */ /g' -e 's/^ //' -e 's/ $//' |
        grep -v '^$' | sort -u
}
# The packages that hold the libraries a program links.
linked_packages() {
    local soname owners
    for soname in $(readelf -d "$1" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
        owners=$(dpkg -S "*/$multiarch/$soname" 2>/dev/null | grep -v '^diversion' | cut -d: -f1 | sort -u)
        [ -n "$owners" ] || { echo "UNKNOWN-OWNER-OF-$soname"; continue; }
        echo "$owners"
    done | sort -u
}
for pkg in "${packages[@]}"; do
    binary=$work/unpacked${program[$pkg]}
    [ -x "$binary" ] || continue
    linked_packages "$binary" >"$work/$pkg.depends.expected"
    if [ "$pkg" = velmora ]; then echo "$fonts" >>"$work/$pkg.depends.expected"; fi
    sort -u -o "$work/$pkg.depends.expected" "$work/$pkg.depends.expected"
    depends_groups "${deb[$pkg]}" >"$work/$pkg.depends"
    if ! diff -u "$work/$pkg.depends.expected" "$work/$pkg.depends" >"$work/$pkg.depends.diff"; then
        cat "$work/$pkg.depends.diff" >&2
        fail "$pkg: Depends is not what its program links (- linked, + Depends)"
    fi
done
echo "velmora-cli Depends: $(dpkg-deb -f "${deb[velmora-cli]}" Depends)"
echo "velmora-server Depends: $(dpkg-deb -f "${deb[velmora-server]}" Depends)"

# Checks the installed programs; the arguments say how to run a command where
# they are installed.
check_programs() {
    local pkg got
    for pkg in "${packages[@]}"; do
        got=$("$@" "${program[$pkg]}" --version 2>&1) || { fail "$pkg --version failed: $got"; continue; }
        echo "${program[$pkg]} --version: $got"
        [ "$got" = "$pkg $version" ] || fail "$pkg --version printed '$got', not '$pkg $version'"
    done
}

# A minimal Debian of this machine's release from the mirror apt uses here,
# made once and kept in the cache.
make_base() {
    local base=$chroot_cache/base codename mirror
    [ -f "$base/.velmora-base-complete" ] && return 0
    command -v debootstrap >/dev/null || { echo "debootstrap is missing"; return 1; }
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$codename" ] || { echo "no VERSION_CODENAME in /etc/os-release"; return 1; }
    mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Identifier: Packages' 2>/dev/null |
             awk -v s="$codename" '$2 == s && $3 == "main" {print $1; exit}')
    mirror=${mirror:-http://deb.debian.org/debian/}
    rm -rf --one-file-system "$base"
    if ! debootstrap --variant=minbase "$codename" "$base" "$mirror" >"$work/debootstrap.log" 2>&1; then
        tail -n 20 "$work/debootstrap.log"
        rm -rf --one-file-system "$base"
        echo "debootstrap $codename $mirror failed"
        return 1
    fi
    touch "$base/.velmora-base-complete"
}

step "installation"
if base_problem=$(make_base); then
    mkdir -p "$work/upper" "$work/overlay-work" "$chroot_root" "$chroot_cache/archives/partial"
    if ! mount -t overlay overlay -o "lowerdir=$chroot_cache/base,upperdir=$work/upper,workdir=$work/overlay-work" \
         "$chroot_root" 2>/dev/null; then
        cp -a "$chroot_cache/base/." "$chroot_root/"
    fi
    mount -t proc proc "$chroot_root/proc"
    # Downloaded packages are kept between runs; the chroot itself is not.
    mount --bind "$chroot_cache/archives" "$chroot_root/var/cache/apt/archives"
    [ -f /etc/resolv.conf ] && cat /etc/resolv.conf >"$chroot_root/etc/resolv.conf"
    cp "${deb[velmora]}" "${deb[velmora-cli]}" "${deb[velmora-server]}" "$chroot_root/tmp/"
    chmod 644 "$chroot_root"/tmp/*.deb
    in_chroot() {
        chroot "$chroot_root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
            DEBIAN_FRONTEND=noninteractive "$@"
    }
    apt_install() {
        in_chroot apt-get install -y -q --no-install-recommends "$@"
    }
    logged apt-update in_chroot apt-get update -q
    # The terminal program alone first: it needs nothing from the window's package.
    if logged install-cli apt_install "/tmp/$(basename "${deb[velmora-cli]}")"; then
        got=$(in_chroot velmora-cli --version 2>&1) || got="failed: $got"
        [ "$got" = "velmora-cli $version" ] || fail "velmora-cli alone: --version printed '$got'"
        if in_chroot dpkg-query -W -f='${Status}' velmora 2>/dev/null | grep -q 'install ok installed'; then
            fail "installing velmora-cli brought velmora along"
        fi
    else
        fail "apt-get could not install velmora-cli into a clean $arch chroot"
    fi
    if logged install-window apt_install "/tmp/$(basename "${deb[velmora]}")"; then
        # The font alternative: a font that draws Traditional Chinese is installed.
        [ -n "$(in_chroot fc-list :lang=zh-tw family)" ] || fail "no Traditional Chinese font in the chroot after installing velmora"
        for font in ${fonts//|/}; do
            in_chroot apt-cache show --no-all-versions "$font" >/dev/null 2>&1 || fail "font package $font is not in Debian's archive"
        done
    else
        fail "apt-get could not install velmora into a clean $arch chroot"
    fi
    # The check service; the chroot runs no systemd, so only its files and key are checked.
    if logged install-server apt_install "/tmp/$(basename "${deb[velmora-server]}")"; then
        check_programs in_chroot
        key=$chroot_root/etc/velmora-server/key
        [ "$(stat -c '%a %s %U' "$key" 2>/dev/null)" = "600 32 root" ] ||
            fail "velmora-server's postinst made no 32-byte key readable by root alone: $(ls -l "$key" 2>&1)"
        cp "$key" "$work/key.before"
        logged reinstall-server in_chroot dpkg -i "/tmp/$(basename "${deb[velmora-server]}")" ||
            fail "velmora-server could not be installed again"
        cmp -s "$key" "$work/key.before" || fail "installing velmora-server again changed its key"
        logged purge-server in_chroot dpkg --purge velmora-server || fail "velmora-server could not be purged"
        [ ! -e "$chroot_root/etc/velmora-server" ] || fail "purging velmora-server left /etc/velmora-server"
    else
        fail "apt-get could not install velmora-server into a clean $arch chroot"
    fi
    echo "installation checked in a clean chroot (debootstrap minbase)"
else
    echo "NOTE: no clean chroot could be made ($base_problem); the programs run from the unpacked" \
         "packages (dpkg -x) with this machine's libraries instead"
    run_unpacked() { local program=$1; shift; "$work/unpacked$program" "$@"; }
    check_programs run_unpacked
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "the Debian packages build, pass lintian, hold their files and dependencies, install and run"
