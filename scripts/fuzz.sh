#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz", clang) and runs each one briefly over
# its seed inputs in tests/fuzz/corpus/<target>/.
#   scripts/fuzz.sh [seconds per target]      default 20
# New inputs that a run finds stay in a scratch directory; an input that crashes
# a target is kept as build/fuzz/artifacts/<target>-crash-<hash>.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-20}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

status=0
for target in build/fuzz/tests/fuzz/*_fuzz; do
    name=$(basename "$target")
    seeds=tests/fuzz/corpus/$name
    mkdir -p "$scratch/$name" "$seeds"
    echo "fuzz: $name for ${seconds}s"
    if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$artifacts/$name-" "$scratch/$name" "$seeds" >"$scratch/$name.log" 2>&1; then
        tail -n 40 "$scratch/$name.log" >&2
        echo "fuzz: $name FAILED" >&2
        status=1
    else
        grep -E '^Done|^#[0-9]+.*DONE' "$scratch/$name.log" | tail -n 1 || true
    fi
done
exit $status
