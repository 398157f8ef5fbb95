#!/bin/bash
# SPDX-License-Identifier: MIT
# Two builds of zivu timed side by side in one run: extract, pack, info and upload (to pyftpdlib
# on 127.0.0.1, active and passive) of the same ~400 MiB tree, rounds alternating A/B so drift
# hits both alike. Prints new/old per job from the medians; a change of structure that keeps
# behaviour should keep every ratio near 1.
#   bench/build_compare.sh OLD_ZIVU NEW_ZIVU [ROUNDS]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/bench_lib.sh"
old=${1:?usage: build_compare.sh OLD_ZIVU NEW_ZIVU [ROUNDS]}
new=${2:?usage: build_compare.sh OLD_ZIVU NEW_ZIVU [ROUNDS]}
rounds=${3:-5}
for z in "$old" "$new"; do [ -x "$z" ] || { echo "no zivu binary at $z" >&2; exit 2; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/build_compare.XXXXXX")
trap 'stop_server; rm -rf "$work"' EXIT


/usr/bin/python3 "$here/bench/make_tree.py" "$work/tree" --files 800 --top 4 --sub 2 --big 64,128 > /dev/null
"$old" pack "$work/tree" "$work/tree.iso" > /dev/null

mkdir -p "$work/srv"
start_pyftpd "$work/srv" "$work" 1800

# job NAME ZIVU: one timed run of that job, its output checked and removed.
job() {
    local name=$1 z=$2 a b
    rm -rf "$work/out" "$work/local" "$work/packed.iso" "$work/srv/game"
    sync
    a=$(now)
    case $name in
    extract) "$z" extract "$work/tree.iso" -C "$work/out" --quiet > /dev/null ;;
    pack) "$z" pack "$work/tree" "$work/packed.iso" > /dev/null ;;
    info) "$z" info "$work/tree.iso" --json > /dev/null ;;
    upload-active | upload-passive)
        local flag=()
        [ "$name" = upload-passive ] && flag=(--passive)
        mkdir -p "$work/local"
        printf 'benchpw\n' | "$z" upload "$work/tree.iso" --host "127.0.0.1:$port" --user bench \
            --partition / --game-dir game --password-stdin --folder-pause 0 "${flag[@]}" \
            -C "$work/local" --quiet > /dev/null
        ;;
    esac
    b=$(now)
    last_ns=$((b - a))
    case $name in
    extract) diff -r "$work/tree" "$work/out" > /dev/null ;;
    # Only the volume's time stamp (8 bytes at 0x1001C) may differ.
    pack) [ "$(stat -c %s "$work/packed.iso")" = "$(stat -c %s "$work/tree.iso")" ] &&
        { cmp -l "$work/tree.iso" "$work/packed.iso" || true; } | awk '$1 < 65565 || $1 > 65572 {bad = 1} END {exit bad}' ;;
    upload-*) diff -r "$work/tree" "$work/srv/game" > /dev/null ;;
    esac || { echo "$name by $z: the result differs from the source" >&2; exit 1; }
}

printf '%-15s %10s %10s %8s\n' job "old s" "new s" new/old
for name in extract pack info upload-active upload-passive; do
    job "$name" "$old"
    job "$name" "$new"
    t_old=() t_new=()
    for ((r = 0; r < rounds; r++)); do
        if ((r % 2)); then
            job "$name" "$new"; t_new+=("$last_ns")
            job "$name" "$old"; t_old+=("$last_ns")
        else
            job "$name" "$old"; t_old+=("$last_ns")
            job "$name" "$new"; t_new+=("$last_ns")
        fi
    done
    mo=$(median "${t_old[@]}")
    mn=$(median "${t_new[@]}")
    awk -v n="$name" -v o="$mo" -v w="$mn" 'BEGIN {printf "%-15s %10.3f %10.3f %8.3f\n", n, o / 1e9, w / 1e9, w / o}'
done
