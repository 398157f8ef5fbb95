#!/bin/bash
# SPDX-License-Identifier: MIT
# How fast `zivu info` walks a big tree, against floors measured in the same run.
#   bench/info_bench.sh [BUILD_DIR] [ROUNDS]       (BUILD_DIR holds the zivu binary)
#
# The image: FOLDERS folders of FILES empty files each (>= 100,000 entries), packed by
# `zivu pack`. Every file is empty, so the packer writes nothing after the descriptor but
# the directory tables: the bytes from 67584 to the end of the image are exactly the
# tables the walk has to read. Floors, each timed in the same rounds as `zivu info`:
#   cat     `cat` of those table bytes (from the page cache): what reading them costs.
#   start   `zivu info` on a one-file image: starting the process and loading.
# Rounds are interleaved (cat, start, info, cat, ...) and medians compared, so machine
# noise hits all three alike; only the ratios mean anything.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/bench_lib.sh"
build=${1:-$here/build}
rounds=${2:-15}
zivu=$build/zivu
folders=${FOLDERS:-250}
files=${FILES:-400}
[ -x "$zivu" ] || { echo "no zivu binary at $zivu (pass the build directory)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work/tree" "$folders" "$files" <<'PY'
import os, sys
root, folders, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for d in range(folders):
    folder = os.path.join(root, "folder_%04d" % d)
    os.makedirs(folder)
    for f in range(files):
        open(os.path.join(folder, "file_%06d.dat" % f), "wb").close()
PY
mkdir -p "$work/tiny" && : > "$work/tiny/one"

"$zivu" pack "$work/tree" "$work/big.iso" >/dev/null
"$zivu" pack "$work/tiny" "$work/tiny.iso" >/dev/null
entries=$((folders * files + folders))
image_bytes=$(stat -c %s "$work/big.iso")
table_bytes=$((image_bytes - 67584))
# The tables on their own, so the floor reads nothing else.
tail -c +67585 "$work/big.iso" > "$work/tables.bin"

# Sanity: the image holds what was packed.
json=$("$zivu" info --json "$work/big.iso")
case $json in
*"\"files\":$((folders * files)),\"folders\":$folders,"*) ;;
*) echo "unexpected figures: $json" >&2; exit 1 ;;
esac

declare -a t_cat t_start t_info
for ((i = 0; i < 2; i++)); do # warm the page cache
    cat "$work/tables.bin" > /dev/null
    "$zivu" info "$work/big.iso" > /dev/null
done
for ((i = 0; i < rounds; i++)); do
    a=$(now); cat "$work/tables.bin" > /dev/null;        b=$(now); t_cat+=($((b - a)))
    a=$(now); "$zivu" info "$work/tiny.iso" > /dev/null; b=$(now); t_start+=($((b - a)))
    a=$(now); "$zivu" info "$work/big.iso" > /dev/null;  b=$(now); t_info+=($((b - a)))
done
cat_ns=$(median "${t_cat[@]}")
start_ns=$(median "${t_start[@]}")
info_ns=$(median "${t_info[@]}")

awk -v e="$entries" -v tb="$table_bytes" -v r="$rounds" \
    -v c="$cat_ns" -v s="$start_ns" -v i="$info_ns" 'BEGIN {
    walk = i - s; if (walk < 1) walk = 1
    printf "image: %d entries, %d bytes of directory tables; medians of %d interleaved rounds\n", e, tb, r
    printf "  cat of the table bytes    %9.2f ms\n", c / 1e6
    printf "  zivu info, 1-file image   %9.2f ms\n", s / 1e6
    printf "  zivu info, big image      %9.2f ms\n", i / 1e6
    printf "entries per second, whole command:        %12.0f\n", e / (i / 1e9)
    printf "entries per second, walk (minus startup): %12.0f\n", e / (walk / 1e9)
    printf "ratio zivu info / cat of its tables:           %6.1f\n", i / c
    printf "ratio (zivu info - startup) / cat of tables:   %6.1f\n", walk / c
}'
