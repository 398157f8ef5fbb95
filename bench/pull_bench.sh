#!/bin/bash
# SPDX-License-Identifier: MIT
# `zivu pull` of a game folder against what a user does without it: lftp `mirror` of the
# folder, then `zivu pack` of the copy.
#   bench/pull_bench.sh [ROUNDS]           (zivu from $ZIVU, default build/zivu of the repo)
#   PASSIVE=1 for passive mode only, PASSIVE=0 for active only; both by default.
#   SETS="few many" by default: few = ~40 files of ~340 MB, many = ~600 files.
#
# The server is pyftpdlib on 127.0.0.1 with its folder on a tmpfs under /dev/shm (a console
# reads from a disk of its own). Both ways write their image (and lftp its copy) into the same
# work folder. Per set and mode, one untimed warm-up each, then ROUNDS alternating rounds (the
# order swaps every round); each run starts after a sync, each image is checked with zivu
# checksum against one packed from the tree, and removed before the next. Printed: every run,
# the medians, the ratio of the medians with its goal, and the spread of the per-round ratios.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/bench_lib.sh"
zivu=${ZIVU:-$here/build/zivu}
rounds=${1:-9}
sets=${SETS:-few many}
case ${PASSIVE:-} in
1) modes=passive ;;
0) modes=active ;;
"") modes="active passive" ;;
*) echo "PASSIVE: 1 or 0, not $PASSIVE" >&2; exit 2 ;;
esac
lftp=/usr/bin/lftp
goal=1.1
[ -x "$zivu" ] || { echo "no zivu binary at $zivu (set ZIVU)" >&2; exit 2; }
[ -x "$lftp" ] || { echo "lftp is missing: run 'sudo apt-get install lftp'" >&2; exit 2; }
free_kib=$(df -Pk /dev/shm 2> /dev/null | awk 'NR == 2 && $1 == "tmpfs" {print $4}')
if [ -z "$free_kib" ] || ((free_kib < 1024 * 1024)); then
    echo "/dev/shm is no tmpfs with 1 GiB free: the server folder needs one" >&2
    exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/pull_bench.XXXXXX")
srv=$(mktemp -d /dev/shm/pull_bench_srv.XXXXXX)
cleanup() {
    stop_server
    rm -rf "$work" "$srv"
}
trap cleanup EXIT

start_pyftpd "$srv" "$work" 7200

check_and_clear() { # WHO IMAGE
    local got
    got=$("$zivu" checksum "$2" | awk '{print $1}')
    [ "$got" = "$want" ] || { echo "$1: the image's checksum differs from the tree's" >&2; exit 1; }
    rm -rf "$2" "$work/mirror"
}
zivu_run() { # MODE: sets last_ns
    local flag=()
    [ "$1" = passive ] && flag+=(--passive)
    sync
    local a b
    a=$(now)
    printf 'benchpw\n' | "$zivu" pull --host "127.0.0.1:$port" --user bench --partition / --game-dir game \
        --password-stdin "${flag[@]}" --quiet "$work/pulled.iso" > /dev/null
    b=$(now)
    last_ns=$((b - a))
    check_and_clear zivu "$work/pulled.iso"
}
lftp_run() { # MODE: sets last_ns
    local pasv=off
    [ "$1" = passive ] && pasv=on
    sync
    local a b
    a=$(now)
    "$lftp" -u bench,benchpw -p "$port" -e "set cmd:fail-exit yes; set ftp:passive-mode $pasv; set net:max-retries 1; mirror game $work/mirror; quit" 127.0.0.1 \
        > "$work/lftp.out" 2>&1 || { echo "lftp failed:" >&2; cat "$work/lftp.out" >&2; exit 1; }
    "$zivu" pack "$work/mirror" "$work/packed.iso" > /dev/null
    b=$(now)
    last_ns=$((b - a))
    check_and_clear lftp "$work/packed.iso"
}

echo "server pyftpdlib on 127.0.0.1, its folder on the tmpfs $srv; lftp $("$lftp" --version | awk 'NR == 1 {print $4}')"
read -r fstype fsdev < <(findmnt -no FSTYPE,SOURCE -T "$work" 2> /dev/null || echo "? ?")
echo "images and lftp's copy on $fstype ($fsdev)"
for set in $sets; do
    tree=$srv/game
    case $set in
    few) args=(--files 36 --top 2 --sub 1 --big 64,72,82,90) ;;
    many) args=(--files 600 --top 4 --sub 3) ;;
    *) echo "SETS: few or many, not $set" >&2; exit 2 ;;
    esac
    rm -rf "$tree"
    /usr/bin/python3 "$here/bench/make_tree.py" "$tree" "${args[@]}" > "$work/tree.txt"
    read -r _ nfiles _ nfolders _ tree_bytes < "$work/tree.txt"
    "$zivu" pack "$tree" "$work/reference.iso" > /dev/null
    want=$("$zivu" checksum "$work/reference.iso" | awk '{print $1}')
    rm -f "$work/reference.iso"
    echo "== set $set: $nfiles files, $nfolders folders, $tree_bytes bytes =="
    for mode in $modes; do
        zivu_run "$mode"; lftp_run "$mode" # warm-up, untimed
        declare -a t_z=() t_l=()
        for ((i = 0; i < rounds; i++)); do
            if ((i % 2 == 0)); then
                zivu_run "$mode"; t_z+=("$last_ns")
                lftp_run "$mode"; t_l+=("$last_ns")
            else
                lftp_run "$mode"; t_l+=("$last_ns")
                zivu_run "$mode"; t_z+=("$last_ns")
            fi
        done
        awk -v set="$set" -v mode="$mode" -v r="$rounds" -v b="$tree_bytes" -v goal="$goal" \
            -v z="$(median "${t_z[@]}")" -v l="$(median "${t_l[@]}")" -v zs="${t_z[*]}" -v ls="${t_l[*]}" '
        function q(arr, n, p,   idx) { idx = 1 + (n - 1) * p; return arr[int(idx)] + (idx - int(idx)) * (arr[int(idx) + 1] - arr[int(idx)]) }
        function sort_(arr, n,   i, j, t) { for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (arr[j] < arr[i]) { t = arr[i]; arr[i] = arr[j]; arr[j] = t } }
        BEGIN {
            zt = z / 1e9; lt = l / 1e9
            printf "-- set %s, %s mode, %d alternating rounds each (each image checked with zivu checksum) --\n", set, mode, r
            printf "runs (ms), zivu pull:          "; k = split(zs, za, " "); for (i = 1; i <= k; i++) printf " %.0f", za[i] / 1e6; printf "\n"
            printf "runs (ms), lftp mirror + pack: "; split(ls, la, " "); for (i = 1; i <= k; i++) printf " %.0f", la[i] / 1e6; printf "\n"
            for (i = 1; i <= k; i++) { pr[i] = za[i] / la[i]; sz[i] = za[i]; sl[i] = la[i] }
            sort_(pr, k); sort_(sz, k); sort_(sl, k)
            printf "zivu pull          median %8.1f ms (min %.0f, max %.0f): %7.1f MiB/s\n", zt * 1e3, sz[1] / 1e6, sz[k] / 1e6, b / 1048576 / zt
            printf "lftp mirror + pack median %8.1f ms (min %.0f, max %.0f): %7.1f MiB/s\n", lt * 1e3, sl[1] / 1e6, sl[k] / 1e6, b / 1048576 / lt
            printf "per-round ratios zivu/(lftp+pack) time: min %.3f, quartiles %.3f %.3f %.3f, max %.3f\n", \
                pr[1], q(pr, k, 0.25), q(pr, k, 0.5), q(pr, k, 0.75), pr[k]
            printf "RATIO zivu pull/(lftp mirror + zivu pack) time, set %s, %s: %.3f (goal <= %s: %s)\n", set, mode, zt / lt, goal, \
                (zt / lt <= goal + 0 ? "met" : "MISSED")
        }'
    done
    rm -rf "$tree"
done
