#!/bin/bash
# SPDX-License-Identifier: MIT
# `zivu extract` against `cp -r` of the same tree, timed side by side in one run.
#   bench/extract_bench.sh [ROUNDS]        (zivu from $ZIVU, default build/zivu of the repo)
#
# 1. A tree of ~1.5 GiB of real data (2006 files of 0..8 MiB plus 64, 128 and 200 MiB, in
#    40 folders) is packed; `zivu extract IMAGE -C OUT --quiet` and `cp -r TREE OUT2` run
#    alternately (the order swaps each round, so drift hits both alike) and the medians are
#    compared. Both read from a warm page cache (one untimed run each first; COLD=1 drops
#    the caches before every timed run instead) and every run starts after a `sync`, so
#    none pays for the one before's write-back. Only the ratio means anything.
# 2. One sparse 2.5 GiB file, real data at its start, around 2 GiB and at its end, packed
#    and extracted: size and bytes are compared with the source.
# Peak memory is /usr/bin/time's maximum resident set size.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/bench_lib.sh"
zivu=${ZIVU:-$here/build/zivu}
rounds=${1:-7}
cold=${COLD:-0}
[ -x "$zivu" ] || { echo "no zivu binary at $zivu (set ZIVU)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (scripts/install-deps.sh)" >&2; exit 2; }

# Beside the tree, so both copies write to the same file system.
work=$(mktemp -d "${TMPDIR:-/tmp}/extract_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

settle() {
    sync
    if [ "$cold" = 1 ]; then echo 3 > /proc/sys/vm/drop_caches; fi
}
# run_timed NAME CMD...: one timed run; sets last_ns and last_kib (max RSS).
run_timed() {
    local name=$1; shift
    settle
    local a b
    a=$(now)
    /usr/bin/time -f %M -o "$work/$name.rss" "$@" > /dev/null
    b=$(now)
    last_ns=$((b - a))
    last_kib=$(tail -n 1 "$work/$name.rss")
}

echo "== tree: extract vs cp -r =="
/usr/bin/python3 "$here/bench/make_tree.py" "$work/tree" --files 2000 --top 8 --sub 4 --big 64,128,200
"$zivu" pack "$work/tree" "$work/tree.iso" > /dev/null
tree_bytes=$(find "$work/tree" -type f -printf "%s\n" | awk "{s += \$1} END {print s}")

# Untimed runs: warm the caches and check the extraction is the tree.
"$zivu" extract "$work/tree.iso" -C "$work/out" --quiet > /dev/null
diff -r "$work/tree" "$work/out" > /dev/null || { echo "extracted tree differs from the source" >&2; exit 1; }
cp -r "$work/tree" "$work/out2"
echo "check: diff -r of the extracted tree against the source: identical"

declare -a t_zivu t_cp m_zivu m_cp
# Every timed run starts from the same state: both outputs gone and their freeing settled.
# (Deleting 1.5 GiB just before a run slowed whichever tool came second in a round.)
clear_outputs() { rm -rf "$work/out" "$work/out2"; sync; sleep 1; }
zivu_run() {
    clear_outputs
    run_timed zivu "$zivu" extract "$work/tree.iso" -C "$work/out" --quiet
    t_zivu+=("$last_ns"); m_zivu+=("$last_kib")
}
cp_run() {
    clear_outputs
    run_timed cp cp -r "$work/tree" "$work/out2"
    t_cp+=("$last_ns"); m_cp+=("$last_kib")
}
for ((i = 0; i < rounds; i++)); do
    if ((i % 2 == 0)); then zivu_run; cp_run; else cp_run; zivu_run; fi
done
rm -rf "$work/out" "$work/out2"

zivu_ns=$(median "${t_zivu[@]}")
cp_ns=$(median "${t_cp[@]}")
zivu_peak=$(printf '%s\n' "${m_zivu[@]}" | sort -n | tail -n 1)
cp_peak=$(printf '%s\n' "${m_cp[@]}" | sort -n | tail -n 1)
awk -v r="$rounds" -v b="$tree_bytes" -v z="$zivu_ns" -v c="$cp_ns" -v zm="$zivu_peak" -v cm="$cp_peak" \
    -v cold="$cold" -v zs="${t_zivu[*]}" -v cs="${t_cp[*]}" 'BEGIN {
    printf "caches: %s; %d alternating rounds each\n", (cold == 1 ? "dropped before every run" : "warm"), r
    printf "runs (ms), zivu extract: "; n = split(zs, a, " "); for (k = 1; k <= n; k++) printf " %.0f", a[k] / 1e6; printf "\n"
    printf "runs (ms), cp -r:        "; n = split(cs, a, " "); for (k = 1; k <= n; k++) printf " %.0f", a[k] / 1e6; printf "\n"
    printf "median zivu extract  %9.1f ms  %8.1f MiB/s\n", z / 1e6, b / 1048576 / (z / 1e9)
    printf "median cp -r         %9.1f ms  %8.1f MiB/s\n", c / 1e6, b / 1048576 / (c / 1e9)
    printf "RATIO zivu/cp time: %.3f (goal <= 1.1: %s)\n", z / c, (z / c <= 1.1 ? "met" : "MISSED")
    printf "peak RSS zivu extract: %.1f MiB (goal < 64 MiB: %s); cp -r: %.1f MiB\n", zm / 1024, (zm < 65536 ? "met" : "MISSED"), cm / 1024
}'
rm -rf "$work/tree" "$work/tree.iso"

echo "== one sparse file of 2.5 GiB =="
mkdir "$work/sparse"
big=$work/sparse/big.bin
size=$((2560 << 20))
truncate -s "$size" "$big"
# 4 MiB of data at the start, across the 2 GiB mark and at the very end.
/usr/bin/python3 - "$big" "$size" <<'PY'
import os, sys
path, size = sys.argv[1], int(sys.argv[2])
block = os.urandom(4 << 20)
with open(path, "r+b") as f:
    for at in (0, (2 << 30) - (2 << 20), size - len(block)):
        f.seek(at)
        f.write(block)
PY
"$zivu" pack "$work/sparse" "$work/sparse.iso" > /dev/null
settle
a=$(now)
/usr/bin/time -f %M -o "$work/sparse.rss" "$zivu" extract "$work/sparse.iso" -C "$work/sparse_out" --quiet > /dev/null
b=$(now)
out=$work/sparse_out/big.bin
got=$(stat -c %s "$out")
if [ "$got" = "$size" ] && cmp -s "$big" "$out"; then verdict="size and bytes equal the source"; else verdict="DIFFERS from the source"; fi
awk -v s="$size" -v g="$got" -v v="$verdict" -v t=$((b - a)) -v m="$(tail -n 1 "$work/sparse.rss")" \
    -v img="$(du -k "$work/sparse.iso" | cut -f1)" 'BEGIN {
    printf "source %.0f bytes (%.1f GiB), image on disk %.1f MiB; extracted %.0f bytes in %.1f ms\n", s, s / 2^30, img / 1024, g, t / 1e6
    printf "check: cmp against the source: %s\n", v
    printf "peak RSS zivu extract of the 2.5 GiB file: %.1f MiB (goal < 64 MiB: %s)\n", m / 1024, (m < 65536 ? "met" : "MISSED")
}'
[ "$verdict" = "size and bytes equal the source" ]
