#!/bin/bash
# SPDX-License-Identifier: MIT
# `zivu pack` (which syncs its image) against the least any packer must do with the same tree:
# every file's bytes written into one file and that file synced. Side by side in one run.
#   bench/pack_bench.sh [ROUNDS]        (zivu from $ZIVU, default build/zivu of the repo)
#
# A ~1 GB tree of mixed sizes (make_tree.py: 1500 files of 0..8 MiB plus 64, 128 and 200 MiB
# in 40 folders). The rounds alternate (the order swaps each round) and every run starts
# after a `sync` from a warm page cache. Only the ratio means anything. The floor writes the
# same bytes without any layout, tables or padding, so a packer can come near it but not
# below it; other packers' figures are not measured here.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/bench_lib.sh"
zivu=${ZIVU:-$here/build/zivu}
rounds=${1:-7}
[ -x "$zivu" ] || { echo "no zivu binary at $zivu (set ZIVU)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pack_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT


/usr/bin/python3 "$here/bench/make_tree.py" "$work/tree" --files 1500 --top 8 --sub 4 --big 64,128,200 > /dev/null
tree_bytes=$(find "$work/tree" -type f -printf "%s\n" | awk '{s += $1} END {print s}')
files=$(find "$work/tree" -type f | wc -l)
# The floor's file list, made once: the walk is not what is timed.
(cd "$work/tree" && find . -type f -print0 | sort -z) > "$work/list"

floor() {
    (cd "$work/tree" && xargs -0 cat < "$work/list") > "$work/floor.bin"
    sync "$work/floor.bin"
}
pack() { "$zivu" pack "$work/tree" "$work/img.iso" > /dev/null; }

# Untimed: warm the caches and check the image holds the tree.
pack
"$zivu" extract "$work/img.iso" -C "$work/check" --quiet > /dev/null
diff -r "$work/tree" "$work/check" > /dev/null || { echo "the packed image does not hold the tree" >&2; exit 1; }
rm -rf "$work/check"
floor

declare -a t_pack t_floor
timed() { # NAME: one timed run from a settled state
    rm -f "$work/img.iso" "$work/floor.bin"
    sync
    local a b
    a=$(now)
    "$1"
    b=$(now)
    last=$((b - a))
}
for ((i = 0; i < rounds; i++)); do
    if ((i % 2 == 0)); then
        timed pack; t_pack+=("$last"); timed floor; t_floor+=("$last")
    else
        timed floor; t_floor+=("$last"); timed pack; t_pack+=("$last")
    fi
done

p=$(median "${t_pack[@]}")
f=$(median "${t_floor[@]}")
awk -v r="$rounds" -v b="$tree_bytes" -v n="$files" -v p="$p" -v f="$f" -v ps="${t_pack[*]}" -v fs="${t_floor[*]}" 'BEGIN {
    printf "tree: %d files, %.0f bytes; %d alternating rounds, warm caches\n", n, b, r
    printf "runs (ms), zivu pack:                 "; k = split(ps, a, " "); for (i = 1; i <= k; i++) printf " %.0f", a[i] / 1e6; printf "\n"
    printf "runs (ms), bytes into one file + sync:"; k = split(fs, a, " "); for (i = 1; i <= k; i++) printf " %.0f", a[i] / 1e6; printf "\n"
    split(ps, x, " "); split(fs, y, " ")
    lo = 1e9; hi = 0
    for (i = 1; i <= r; i++) { q = x[i] / y[i]; if (q < lo) lo = q; if (q > hi) hi = q }
    printf "per-round ratios pack/floor: lowest %.3f, highest %.3f\n", lo, hi
    printf "median zivu pack %9.1f ms %8.1f MiB/s | floor %9.1f ms %8.1f MiB/s\n", p / 1e6, b / 1048576 / (p / 1e9), f / 1e6, b / 1048576 / (f / 1e9)
    printf "RATIO zivu pack / floor, medians: %.3f\n", p / f
}'
