#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the image fuzzer with clang in its own build tree and runs it for a short while.
# Exits non-zero when the fuzzer finds a crash, a hang or runaway memory.
#   scripts/fuzz-smoke.sh [SECONDS]      (default 60; build tree: $ZIVU_FUZZ_BUILD or build-fuzz/)
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${ZIVU_FUZZ_BUILD:-$here/build-fuzz}
seconds=${1:-60}

CXX=${CXX_FUZZ:-clang++-14}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZIVU_FUZZ=ON -DZIVU_BUILD_GUI=OFF -DZIVU_BUILD_TESTS=OFF >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
cmake --build "$build" --target image_fuzzer zivu

# Seeds: the fixtures from their descriptor on, which is where the fuzzer's input starts.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/artifacts"
for iso in "$here"/tests/fixtures/*.iso; do
    dd if="$iso" of="$work/corpus/$(basename "$iso" .iso)" bs=2048 skip=32 count=64 status=none
    # Whole compressed containers of the same trees, for the CCI and CSO readers.
    for kind in cci cso; do
        "$build/zivu" convert "$iso" "$work/corpus/$(basename "$iso" .iso).$kind" > /dev/null
    done
done

# -max_len covers a descriptor and a few dozen sectors of tables; -timeout catches hangs,
# -rss_limit_mb runaway memory. libFuzzer exits non-zero on any of them.
status=0
"$build/fuzz/image_fuzzer" -max_len=131072 -timeout=10 -rss_limit_mb=1024 \
    -max_total_time="$seconds" -print_final_stats=1 -dict="$here/fuzz/image.dict" -artifact_prefix="$work/artifacts/" \
    "$work/corpus" || status=$?
if [ "$status" -ne 0 ]; then
    mkdir -p "$build/crashes"
    cp "$work"/artifacts/* "$build/crashes/" 2>/dev/null || true
    echo "fuzz-smoke: the fuzzer failed (exit $status); inputs kept in $build/crashes" >&2
    exit 1
fi
echo "fuzz-smoke: no crash in $seconds s"
