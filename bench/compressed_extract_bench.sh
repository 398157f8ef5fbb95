#!/bin/bash
# SPDX-License-Identifier: MIT
# `zivu extract` of a CCI and a CSO image against the same plain image, side by side in one run.
#   bench/compressed_extract_bench.sh [ROUNDS]     (zivu from $ZIVU, default build/zivu of the repo)
#
# A tree of ~0.7 GiB (random data, which stays stored as it is, and text and zeros, which
# pack into LZ4 blocks) is packed, then converted to CCI and CSO by `zivu convert`. The
# three extractions run in turn (the order rotates each round), after a `sync`, from a warm
# page cache (COLD=1 drops the caches before every run instead); medians are compared.
# Goal: each compressed image extracts at no less than 0.5x the speed of the plain one.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/bench_lib.sh"
zivu=${ZIVU:-$here/build/zivu}
rounds=${1:-5}
cold=${COLD:-0}
[ -x "$zivu" ] || { echo "no zivu binary at $zivu (set ZIVU)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/compressed_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

settle() {
    sync
    if [ "$cold" = 1 ]; then echo 3 > /proc/sys/vm/drop_caches; fi
}

/usr/bin/python3 "$here/bench/make_tree.py" "$work/tree" --files 600 --top 6 --sub 3 --big 64,96 > /dev/null
# Data that packs: text lines and runs of zeros, as game images hold beside their media.
/usr/bin/python3 - "$work/tree" <<'PY'
import os, sys
root = sys.argv[1]
os.makedirs(os.path.join(root, "packs"), exist_ok=True)
for i in range(24):
    lines = "".join("entry %d of table %d: value=%d\n" % (k, i, k * 7919 % 100003) for k in range(160000))
    with open(os.path.join(root, "packs", "text%02d.txt" % i), "w") as f:
        f.write(lines)
    with open(os.path.join(root, "packs", "zeros%02d.bin" % i), "wb") as f:
        f.write(bytes(3 << 20))
PY
"$zivu" pack "$work/tree" "$work/game.iso" > /dev/null
"$zivu" convert "$work/game.iso" "$work/game.cci" > /dev/null
"$zivu" convert "$work/game.iso" "$work/game.cso" > /dev/null
# A CSO is written as the console's compressor names a set: game.1.cso.
image_of() { if [ "$1" = cso ]; then echo "$work/game.1.cso"; else echo "$work/game.$1"; fi; }
tree_bytes=$(find "$work/tree" -type f -printf "%s\n" | awk '{s += $1} END {print s}')
for kind in iso cci cso; do
    "$zivu" extract "$(image_of "$kind")" -C "$work/out.$kind" --quiet > /dev/null
    diff -r "$work/tree" "$work/out.$kind" > /dev/null || { echo "the $kind extraction differs from the tree" >&2; exit 1; }
    rm -rf "$work/out.$kind"
done
echo "check: diff -r of each extraction against the tree: identical"

declare -A times
run() {
    local kind=$1
    rm -rf "$work/out"
    settle
    local a b
    a=$(now)
    "$zivu" extract "$(image_of "$kind")" -C "$work/out" --quiet > /dev/null
    b=$(now)
    times[$kind]="${times[$kind]:-} $((b - a))"
}
kinds=(iso cci cso)
for ((i = 0; i < rounds; i++)); do
    for ((k = 0; k < 3; k++)); do run "${kinds[$(((i + k) % 3))]}"; done
done
rm -rf "$work/out"

iso_ns=$(median ${times[iso]})
cci_ns=$(median ${times[cci]})
cso_ns=$(median ${times[cso]})
awk -v r="$rounds" -v b="$tree_bytes" -v i="$iso_ns" -v c="$cci_ns" -v s="$cso_ns" -v cold="$cold" \
    -v isz="$(stat -c %s "$work/game.iso")" -v csz="$(stat -c %s "$work/game.cci")" -v ssz="$(stat -c %s "$(image_of cso)")" \
    -v it="${times[iso]}" -v ct="${times[cci]}" -v st="${times[cso]}" 'BEGIN {
    printf "caches: %s; %d rounds; tree %.1f MiB\n", (cold == 1 ? "dropped before every run" : "warm"), r, b / 1048576
    printf "images: plain %.1f MiB, CCI %.1f MiB (%.0f%%), CSO %.1f MiB (%.0f%%)\n", isz / 1048576, csz / 1048576, 100 * csz / isz, ssz / 1048576, 100 * ssz / isz
    printf "runs (ms), plain:"; n = split(it, a, " "); for (k = 1; k <= n; k++) printf " %.0f", a[k] / 1e6; printf "\n"
    printf "runs (ms), CCI:  "; n = split(ct, a, " "); for (k = 1; k <= n; k++) printf " %.0f", a[k] / 1e6; printf "\n"
    printf "runs (ms), CSO:  "; n = split(st, a, " "); for (k = 1; k <= n; k++) printf " %.0f", a[k] / 1e6; printf "\n"
    printf "median plain %9.1f ms  %8.1f MiB/s\n", i / 1e6, b / 1048576 / (i / 1e9)
    printf "median CCI   %9.1f ms  %8.1f MiB/s\n", c / 1e6, b / 1048576 / (c / 1e9)
    printf "median CSO   %9.1f ms  %8.1f MiB/s\n", s / 1e6, b / 1048576 / (s / 1e9)
    printf "RATIO CCI speed / plain speed: %.3f (goal >= 0.5: %s)\n", i / c, (i / c >= 0.5 ? "met" : "MISSED")
    printf "RATIO CSO speed / plain speed: %.3f (goal >= 0.5: %s)\n", i / s, (i / s >= 0.5 ? "met" : "MISSED")
}'
