#!/bin/bash
# SPDX-License-Identifier: MIT
# What the size check of an upload costs: `zivu upload` of this tree against the same
# command of a build from before the check, side by side in one run.
#   ZIVU_BASE=/path/to/older/zivu bench/upload_check_bench.sh [ROUNDS]
# (zivu from $ZIVU, default build/zivu of the repo; a base build, for example:
#   git worktree add /tmp/base 9bcdcf3 && (cd /tmp/base && ZIVU_BUILD_DIR=/tmp/base/build scripts/build.sh)
#   ZIVU_BASE=/tmp/base/build/zivu bench/upload_check_bench.sh)
#
# One pyftpdlib on 127.0.0.1 serves a folder on a tmpfs (/dev/shm when it is there: a
# console writes to a disk of its own). Both upload the same image of ~600 files in a few
# folders, active mode, --folder-pause 0; they run alternately, the order swapping each
# round, after one untimed run each. Every upload is checked with diff -r and the server
# folder emptied before the next. Only the ratio means anything: new / base, per round, and
# the median of those ratios with its spread.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/bench_lib.sh"
zivu=${ZIVU:-$here/build/zivu}
base=${ZIVU_BASE:-}
rounds=${1:-9}
[ -x "$zivu" ] || { echo "no zivu binary at $zivu (set ZIVU)" >&2; exit 2; }
[ -n "$base" ] && [ -x "$base" ] || { echo "set ZIVU_BASE to a zivu built before the size check" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/upload_check_bench.XXXXXX")
shm=
[ -d /dev/shm ] && shm=$(mktemp -d /dev/shm/upload_check_bench.XXXXXX)
srv_root=${shm:-$work/srv}
cleanup() {
    stop_server
    rm -rf "$work"
    [ -z "$shm" ] || rm -rf "$shm"
}
trap cleanup EXIT

/usr/bin/python3 "$here/bench/make_tree.py" "$work/tree" --files 600 --top 3 --sub 1 | tee "$work/tree.txt"
"$zivu" pack "$work/tree" "$work/tree.iso" > /dev/null

mkdir -p "$srv_root/E"
start_pyftpd "$srv_root" "$work" 1800

# Seconds of one upload by BINARY, checked against the tree.
upload() {
    local bin=$1 t0 t1
    rm -rf "$srv_root/E/G"
    t0=$(date +%s.%N)
    echo benchpw | "$bin" upload "$work/tree.iso" --host "127.0.0.1:$port" --user bench \
        --partition /E --game-dir G --password-stdin --folder-pause 0 --quiet
    t1=$(date +%s.%N)
    diff -r "$work/tree" "$srv_root/E/G" > /dev/null || { echo "upload by $bin differs" >&2; exit 1; }
    echo "$t1 - $t0" | bc -l
}

upload "$base" > /dev/null
upload "$zivu" > /dev/null
ratios=()
printf '%-6s %10s %10s %8s\n' round base_s new_s ratio
for ((r = 1; r <= rounds; r++)); do
    if ((r % 2)); then b=$(upload "$base"); n=$(upload "$zivu"); else n=$(upload "$zivu"); b=$(upload "$base"); fi
    ratio=$(echo "$n / $b" | bc -l)
    ratios+=("$ratio")
    printf '%-6s %10.3f %10.3f %8.3f\n' "$r" "$b" "$n" "$ratio"
done
printf '%s\n' "${ratios[@]}" | sort -g | awk '{v[NR] = $1} END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "median ratio new/base %.3f (spread %.3f .. %.3f over %d rounds); goal <= 1.05\n", m, v[1], v[NR], NR
}'
