#!/bin/bash
# SPDX-License-Identifier: MIT
# `zivu upload` of an image against lftp `mirror -R` of the same tree already extracted.
#   bench/lftp_bench.sh [ROUNDS]           (zivu from $ZIVU, default build/zivu of the repo)
#   PASSIVE=1 for passive mode only, PASSIVE=0 for active only; both by default.
#   SETS="few many" by default: few = ~40 files of ~340 MB, many = ~600 files.
#   LFTP_MIRROR_OPTS adds options to mirror -R (none by default: what a user would type).
#
# lftp mirror -R is what a user would pick after extracting the image with another tool,
# so lftp starts from the extracted tree while zivu starts from the image and makes its
# local copies (-C, beside the tree) as part of the timed run. The server is pyftpdlib on
# 127.0.0.1 with its folder on a tmpfs under /dev/shm (a console writes to a disk of its
# own). zivu runs with --folder-pause 0. Per set and mode, one untimed warm-up each, then
# ROUNDS alternating rounds (the order swaps every round, so a slow spell hits both); each
# run starts after a sync, and each upload is checked with diff -r and cleared before the
# next. Printed: every run, the medians, the ratio of the medians with its goal, and the
# spread of the per-round ratios (small sets swing a lot, so one figure means little).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/bench_lib.sh"
zivu=${ZIVU:-$here/build/zivu}
rounds=${1:-15}
sets=${SETS:-few many}
case ${PASSIVE:-} in
1) modes=passive ;;
0) modes=active ;;
"") modes="active passive" ;;
*) echo "PASSIVE: 1 or 0, not $PASSIVE" >&2; exit 2 ;;
esac
lftp=/usr/bin/lftp
[ -x "$zivu" ] || { echo "no zivu binary at $zivu (set ZIVU)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (scripts/install-deps.sh)" >&2; exit 2; }
if [ ! -x "$lftp" ]; then
    echo "lftp is missing: installing the Debian package lftp" >&2
    if [ "$(id -u)" = 0 ]; then apt-get install -y lftp > /dev/null; else sudo apt-get install -y lftp > /dev/null; fi \
        || { echo "could not install lftp: run 'sudo apt-get install lftp'" >&2; exit 2; }
fi
free_kib=$(df -Pk /dev/shm 2> /dev/null | awk 'NR == 2 && $1 == "tmpfs" {print $4}')
if [ -z "$free_kib" ] || ((free_kib < 2 * 1024 * 1024)); then
    echo "/dev/shm is no tmpfs with 2 GiB free: the server folder needs one" >&2
    exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/lftp_bench.XXXXXX")
srv=$(mktemp -d /dev/shm/lftp_bench_srv.XXXXXX)
cleanup() {
    stop_server
    rm -rf "$work" "$srv"
}
trap cleanup EXIT

start_pyftpd "$srv" "$work" 7200

check_and_clear() {
    local who=$1
    diff -r "$tree" "$srv/game" > /dev/null || { echo "$who: server folder differs from the tree" >&2; exit 1; }
    [ -z "$(find "$work/local" -mindepth 1 -print -quit)" ] || { echo "$who: local work folder not empty" >&2; exit 1; }
    rm -rf "$srv/game"
}
zivu_run() { # MODE: sets last_ns and last_kib
    local flag=(--folder-pause 0)
    [ "$1" = passive ] && flag+=(--passive)
    sync
    local a b
    a=$(now)
    printf 'benchpw\n' | /usr/bin/time -f %M -o "$work/zivu.rss" "$zivu" upload "$image" \
        --host "127.0.0.1:$port" --user bench --partition / --game-dir game --password-stdin \
        "${flag[@]}" -C "$work/local" --quiet > /dev/null
    b=$(now)
    last_ns=$((b - a)); last_kib=$(tail -n 1 "$work/zivu.rss")
    check_and_clear zivu
}
lftp_run() { # MODE: sets last_ns
    local pasv=off
    [ "$1" = passive ] && pasv=on
    sync
    local a b
    a=$(now)
    # No ~/.lftprc here; cmd:fail-exit makes a failed mirror end lftp with an error.
    # shellcheck disable=SC2086
    "$lftp" -u bench,benchpw -p "$port" -e "set cmd:fail-exit yes; set ftp:passive-mode $pasv; set net:max-retries 1; mirror -R ${LFTP_MIRROR_OPTS:-} $tree game; quit" 127.0.0.1 \
        > "$work/lftp.out" 2>&1 || { echo "lftp failed:" >&2; cat "$work/lftp.out" >&2; exit 1; }
    b=$(now)
    last_ns=$((b - a))
    check_and_clear lftp
}

echo "server pyftpdlib on 127.0.0.1, its folder on the tmpfs $srv; lftp $("$lftp" --version | awk 'NR == 1 {print $4}')"
read -r fstype fsdev < <(findmnt -no FSTYPE,SOURCE -T "$work" 2> /dev/null || echo "? ?")
echo "extracted tree and zivu's local copies on $fstype ($fsdev); zivu upload --folder-pause 0"
echo "lftp: mirror -R ${LFTP_MIRROR_OPTS:-}(defaults otherwise)"
mkdir "$work/local"
for set in $sets; do
    tree=$work/tree_$set
    image=$work/tree_$set.iso
    case $set in
    few) args=(--files 36 --top 2 --sub 1 --big 64,72,82,90) goal=1.05 ;;
    many) args=(--files 600 --top 4 --sub 3) goal=1.0 ;;
    *) echo "SETS: few or many, not $set" >&2; exit 2 ;;
    esac
    /usr/bin/python3 "$here/bench/make_tree.py" "$tree" "${args[@]}" > "$work/tree.txt"
    read -r _ nfiles _ nfolders _ tree_bytes < "$work/tree.txt"
    "$zivu" pack "$tree" "$image" > /dev/null
    echo "== set $set: $nfiles files, $nfolders folders, $tree_bytes bytes =="
    for mode in $modes; do
        zivu_run "$mode"; lftp_run "$mode" # warm-up, untimed
        declare -a t_z=() t_l=() m_z=()
        for ((i = 0; i < rounds; i++)); do
            if ((i % 2 == 0)); then
                zivu_run "$mode"; t_z+=("$last_ns"); m_z+=("$last_kib")
                lftp_run "$mode"; t_l+=("$last_ns")
            else
                lftp_run "$mode"; t_l+=("$last_ns")
                zivu_run "$mode"; t_z+=("$last_ns"); m_z+=("$last_kib")
            fi
        done
        awk -v set="$set" -v mode="$mode" -v r="$rounds" -v b="$tree_bytes" -v goal="$goal" \
            -v z="$(median "${t_z[@]}")" -v l="$(median "${t_l[@]}")" \
            -v zm="$(printf '%s\n' "${m_z[@]}" | sort -n | tail -n 1)" -v zs="${t_z[*]}" -v ls="${t_l[*]}" '
        function q(arr, n, p,   idx) { idx = 1 + (n - 1) * p; return arr[int(idx)] + (idx - int(idx)) * (arr[int(idx) + 1] - arr[int(idx)]) }
        function sort_(arr, n,   i, j, t) { for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (arr[j] < arr[i]) { t = arr[i]; arr[i] = arr[j]; arr[j] = t } }
        BEGIN {
            zt = z / 1e9; lt = l / 1e9
            printf "-- set %s, %s mode, %d alternating rounds each (each checked with diff -r) --\n", set, mode, r
            printf "runs (ms), zivu upload: "; k = split(zs, za, " "); for (i = 1; i <= k; i++) printf " %.0f", za[i] / 1e6; printf "\n"
            printf "runs (ms), lftp mirror: "; split(ls, la, " "); for (i = 1; i <= k; i++) printf " %.0f", la[i] / 1e6; printf "\n"
            for (i = 1; i <= k; i++) { pr[i] = za[i] / la[i]; sz[i] = za[i]; sl[i] = la[i] }
            sort_(pr, k); sort_(sz, k); sort_(sl, k)
            printf "zivu upload median %8.1f ms (min %.0f, max %.0f): %7.1f MiB/s\n", zt * 1e3, sz[1] / 1e6, sz[k] / 1e6, b / 1048576 / zt
            printf "lftp mirror median %8.1f ms (min %.0f, max %.0f): %7.1f MiB/s\n", lt * 1e3, sl[1] / 1e6, sl[k] / 1e6, b / 1048576 / lt
            printf "per-round ratios zivu/lftp time: min %.3f, quartiles %.3f %.3f %.3f, max %.3f\n", \
                pr[1], q(pr, k, 0.25), q(pr, k, 0.5), q(pr, k, 0.75), pr[k]
            printf "RATIO zivu/lftp time, set %s, %s: %.3f (goal <= %s: %s)\n", set, mode, zt / lt, goal, \
                (zt / lt <= goal + 0 ? "met" : "MISSED")
            printf "peak RSS zivu upload: %.1f MiB\n", zm / 1024
        }'
    done
    rm -rf "$tree" "$image"
done
