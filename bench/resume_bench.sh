#!/bin/bash
# SPDX-License-Identifier: MIT
# `zivu upload --resume` with nothing missing against a full `zivu upload` of the same image
# to the same local FTP server, side by side.
#   bench/resume_bench.sh [ROUNDS]     (zivu from $ZIVU, default build/zivu of the repo)
#   FILES=600 TOP=2 SUB=1 BIG=64,200 shape the tree (make_tree.py; the tree of upload_bench.sh);
#   MODE=passive for PASV.
#
# pyftpdlib serves a folder on a tmpfs under /dev/shm when there is room (a console writes
# to a disk of its own), else one beside the work folder. Each round: a full upload into
# an emptied game folder, then a resume of it, which must send nothing (checked in the
# server's command log) and leave the folder equal to the tree (diff -r). Both runs use
# --folder-pause 0: the pauses after MKD would only make the full upload look slower.
# Prints every round, the medians, the spread of the per-round ratios and the ratio of
# the medians (goal: at most 0.05).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/bench_lib.sh"
zivu=${ZIVU:-$here/build/zivu}
rounds=${1:-5}
mode=${MODE:-active}
[ -x "$zivu" ] || { echo "no zivu binary at $zivu (set ZIVU)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/resume_bench.XXXXXX")
apart=
cleanup() {
    stop_server
    [ -z "$apart" ] || rm -rf "$apart"
    rm -rf "$work"
}
trap cleanup EXIT

/usr/bin/python3 "$here/bench/make_tree.py" "$work/tree" --files "${FILES:-600}" --top "${TOP:-2}" \
    --sub "${SUB:-1}" --big "${BIG:-64,200}" > "$work/tree.txt"
read -r _ nfiles _ nfolders _ tree_bytes < "$work/tree.txt"
"$zivu" pack "$work/tree" "$work/tree.iso" > /dev/null

free_kib=$(df -Pk /dev/shm 2> /dev/null | awk 'NR == 2 && $1 == "tmpfs" {print $4}')
if [ -n "$free_kib" ] && ((free_kib > tree_bytes / 1024 * 2)); then
    apart=$(mktemp -d /dev/shm/resume_bench_srv.XXXXXX)
    srv=$apart
    where="on the tmpfs $apart"
else
    srv=$work/srv
    where="beside the work folder"
fi
mkdir -p "$srv" "$work/local"
start_pyftpd "$srv" "$work" 1800 --log "$work/ftp.log"

run() { # EXTRA_FLAGS...: sets last_ns
    local flags=(--folder-pause 0)
    [ "$mode" = passive ] && flags+=(--passive)
    sync
    local a b
    a=$(now)
    printf 'benchpw\n' | "$zivu" upload "$work/tree.iso" --host "127.0.0.1:$port" --user bench \
        --partition / --game-dir game --password-stdin "${flags[@]}" "$@" -C "$work/local" --quiet > /dev/null
    b=$(now)
    last_ns=$((b - a))
    diff -r "$work/tree" "$srv/game" > /dev/null || { echo "the server folder differs from the tree" >&2; exit 1; }
}

echo "tree: $nfiles files, $nfolders folders, $tree_bytes bytes; pyftpdlib on 127.0.0.1, server folder $where; $mode mode"
declare -a t_full=() t_res=()
rm -rf "$srv/game"; run; run --resume # warm-up, untimed
for ((i = 0; i < rounds; i++)); do
    rm -rf "$srv/game"
    run; t_full+=("$last_ns")
    before=$(grep -c '^STOR ' "$work/ftp.log" || true)
    run --resume; t_res+=("$last_ns")
    after=$(grep -c '^STOR ' "$work/ftp.log" || true)
    [ "$before" = "$after" ] || { echo "the resume sent $((after - before)) files; it should send none" >&2; exit 1; }
done
rm -rf "$srv/game"

awk -v r="$rounds" -v fs="${t_full[*]}" -v rs="${t_res[*]}" -v f="$(median "${t_full[@]}")" \
    -v s="$(median "${t_res[@]}")" 'BEGIN {
    printf "runs (ms), full upload:              "; k = split(fs, a, " "); for (i = 1; i <= k; i++) printf " %.0f", a[i] / 1e6; printf "\n"
    printf "runs (ms), resume with nothing missing:"; split(rs, b, " "); for (i = 1; i <= k; i++) printf " %.0f", b[i] / 1e6; printf "\n"
    for (i = 1; i <= k; i++) pr[i] = b[i] / a[i]
    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (pr[j] < pr[i]) { t = pr[i]; pr[i] = pr[j]; pr[j] = t }
    printf "per-round ratios resume/full: lowest %.4f, median %.4f, highest %.4f\n", pr[1], pr[int((k + 1) / 2)], pr[k]
    printf "full upload median %.1f ms, resume median %.1f ms\n", f / 1e6, s / 1e6
    printf "RATIO resume/full, medians of %d rounds: %.4f (goal <= 0.05: %s)\n", r, s / f, (s / f <= 0.05 ? "met" : "MISSED")
}'
