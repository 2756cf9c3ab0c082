#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzz targets (preset "fuzz", clang) and runs each one briefly over
# its seed inputs in tests/fuzz/corpus/<target>/.
#   scripts/fuzz.sh [--keep] [seconds per target]      default 20
# New inputs that a run finds stay in a scratch directory, so that the test
# command leaves the work tree as it was; with --keep, those that reach code the
# seeds do not are merged into tests/fuzz/corpus/<target>/ (libFuzzer's -merge=1),
# to be committed, so that a later run starts where this one ended. An input
# that crashes a target is kept as build/fuzz/artifacts/<target>-crash-<hash>.
set -euo pipefail
cd "$(dirname "$0")/.."

keep=false
if [ "${1:-}" = --keep ]; then
    keep=true
    shift
fi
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
        if $keep; then
            before=$(find "$seeds" -type f | wc -l)
            "$target" -merge=1 -timeout=10 -rss_limit_mb=2048 "$seeds" "$scratch/$name" >"$scratch/$name.merge.log" 2>&1
            echo "fuzz: $name kept $(($(find "$seeds" -type f | wc -l) - before)) new inputs"
        fi
    fi
done
exit $status
