#!/bin/bash
# SPDX-License-Identifier: MIT
# `cp -r DIR/. out` from a `zivu mount` of an image against `zivu extract` of the same image,
# plain and CCI, side by side in one run.
#   bench/mount_bench.sh [ROUNDS]     (zivu from $ZIVU, default build/zivu of the repo)
#   OUT=/dev/shm bench/mount_bench.sh  copies into a folder there (a tmpfs keeps the disk's
#                                      writeback out of both sides' figures)
#
# A tree of ~0.7 GiB (random data and data that packs) is packed and converted to CCI. Each
# round mounts each image afresh (so no page cache of a previous copy is read), copies it out
# with cp -r and unmounts it, and extracts it with zivu extract; the order rotates each round,
# every run follows a `sync`, the image file itself stays in the page cache. Medians are
# compared. Goal: the copy from a mount takes at most 1.3x the extraction (plain), 1.5x (CCI).
# For scale, each round also copies the tree itself with cp -r (from the page cache, no FUSE):
# what cp alone costs, which no mount can go below; and copies from a plain mount that reads
# nothing ahead of the reader (--timeout 0).
# Needs a working FUSE (/dev/fuse and the right to mount).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/bench_lib.sh"
zivu=${ZIVU:-$here/build/zivu}
rounds=${1:-5}
[ -x "$zivu" ] || { echo "no zivu binary at $zivu (set ZIVU)" >&2; exit 2; }
[ -r /dev/fuse ] && [ -w /dev/fuse ] || { echo "no usable /dev/fuse: install fuse3 (in a container, pass /dev/fuse)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/mount_bench.XXXXXX")
mnt=$work/mnt
out_parent=$(mktemp -d "${OUT:-$work}/mount_bench_out.XXXXXX")
cleanup() {
    if grep -q " $mnt fuse.zivu " /proc/self/mountinfo 2>/dev/null || mountpoint -q "$mnt" 2>/dev/null; then
        "$zivu" umount "$mnt" || true
    fi
    rm -rf "$out_parent" "$work"
}
trap cleanup EXIT
mkdir -p "$mnt"


/usr/bin/python3 "$here/bench/make_tree.py" "$work/tree" --files 600 --top 6 --sub 3 --big 64,96 > /dev/null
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
tree_bytes=$(find "$work/tree" -type f -printf "%s\n" | awk '{s += $1} END {print s}')

declare -A times mount_times
# copy_run KIND [LABEL MOUNT_OPTIONS...]
copy_run() {
    local kind=$1 label=mount-$1 a b c
    shift
    [ $# -gt 0 ] && { label=$1; shift; }
    rm -rf "$out_parent/out"
    mkdir "$out_parent/out"
    sync
    a=$(now)
    "$zivu" mount "$@" "$work/game.$kind" "$mnt"
    b=$(now)
    cp -r "$mnt/." "$out_parent/out"
    c=$(now)
    "$zivu" umount "$mnt"
    times[$label]="${times[$label]:-} $((c - b))"
    [ "$label" = "mount-$kind" ] && mount_times[$kind]="${mount_times[$kind]:-} $((b - a))"
    return 0
}
extract_run() {
    local kind=$1 a b
    rm -rf "$out_parent/out"
    sync
    a=$(now)
    "$zivu" extract "$work/game.$kind" -C "$out_parent/out" --quiet > /dev/null
    b=$(now)
    times[extract-$kind]="${times[extract-$kind]:-} $((b - a))"
}

# Both ways give the tree itself.
for kind in iso cci; do
    copy_run "$kind"
    diff -r "$work/tree" "$out_parent/out" > /dev/null || { echo "the copy from the $kind mount differs from the tree" >&2; exit 1; }
    extract_run "$kind"
    diff -r "$work/tree" "$out_parent/out" > /dev/null || { echo "the $kind extraction differs from the tree" >&2; exit 1; }
done
unset times mount_times
declare -A times mount_times
echo "check: diff -r of each copy and extraction against the tree: identical"

tree_run() {
    local a b
    rm -rf "$out_parent/out"
    sync
    a=$(now)
    cp -r "$work/tree/." "$out_parent/out"
    b=$(now)
    times[tree]="${times[tree]:-} $((b - a))"
}

runs=(mount-iso extract-iso mount-cci extract-cci tree plain-no-ahead)
for ((i = 0; i < rounds; i++)); do
    for ((k = 0; k < 6; k++)); do
        r=${runs[$(((i + k) % 6))]}
        case $r in
        plain-no-ahead) copy_run iso plain-no-ahead --timeout 0 ;;
        mount-*) copy_run "${r#mount-}" ;;
        extract-*) extract_run "${r#extract-}" ;;
        tree) tree_run ;;
        esac
    done
done
rm -rf "$out_parent/out"

mi=$(median ${times[mount-iso]}); ei=$(median ${times[extract-iso]})
mc=$(median ${times[mount-cci]}); ec=$(median ${times[extract-cci]})
si=$(median ${mount_times[iso]}); sc=$(median ${mount_times[cci]})
tc=$(median ${times[tree]}); na=$(median ${times[plain-no-ahead]})
awk -v na="$na" -v outdir="${OUT:-the work folder}" -v r="$rounds" -v b="$tree_bytes" -v mi="$mi" -v ei="$ei" -v mc="$mc" -v ec="$ec" -v si="$si" -v sc="$sc" -v tc="$tc" -v tct="${times[tree]}" \
    -v mit="${times[mount-iso]}" -v eit="${times[extract-iso]}" -v mct="${times[mount-cci]}" -v ect="${times[extract-cci]}" 'BEGIN {
    printf "%d rounds; tree %.1f MiB; image in the page cache, each mount fresh; copies into %s\n", r, b / 1048576, outdir
    printf "runs (ms), cp -r from plain mount:"; n = split(mit, a, " "); for (k = 1; k <= n; k++) printf " %.0f", a[k] / 1e6; printf "\n"
    printf "runs (ms), extract plain:         "; n = split(eit, a, " "); for (k = 1; k <= n; k++) printf " %.0f", a[k] / 1e6; printf "\n"
    printf "runs (ms), cp -r from CCI mount:  "; n = split(mct, a, " "); for (k = 1; k <= n; k++) printf " %.0f", a[k] / 1e6; printf "\n"
    printf "runs (ms), extract CCI:           "; n = split(ect, a, " "); for (k = 1; k <= n; k++) printf " %.0f", a[k] / 1e6; printf "\n"
    printf "runs (ms), cp -r of the tree:     "; n = split(tct, a, " "); for (k = 1; k <= n; k++) printf " %.0f", a[k] / 1e6; printf "\n"
    printf "mount until ready (median): plain %.1f ms, CCI %.1f ms\n", si / 1e6, sc / 1e6
    printf "median plain: cp -r %9.1f ms (%7.1f MiB/s)   extract %9.1f ms (%7.1f MiB/s)\n", mi / 1e6, b / 1048576 / (mi / 1e9), ei / 1e6, b / 1048576 / (ei / 1e9)
    printf "median CCI:   cp -r %9.1f ms (%7.1f MiB/s)   extract %9.1f ms (%7.1f MiB/s)\n", mc / 1e6, b / 1048576 / (mc / 1e9), ec / 1e6, b / 1048576 / (ec / 1e9)
    printf "RATIO plain cp -r / extract: %.3f (goal <= 1.3: %s)\n", mi / ei, (mi / ei <= 1.3 ? "met" : "MISSED")
    printf "RATIO CCI   cp -r / extract: %.3f (goal <= 1.5: %s)\n", mc / ec, (mc / ec <= 1.5 ? "met" : "MISSED")
    printf "for scale: cp -r of the tree itself / extract plain: %.3f; cp -r from plain mount / cp -r of the tree: %.3f\n", tc / ei, mi / tc
    printf "for scale: cp -r from a plain mount that reads nothing ahead (--timeout 0) / extract plain: %.3f\n", na / ei
}'
