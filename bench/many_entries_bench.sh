#!/bin/bash
# SPDX-License-Identifier: MIT
# Peak memory and time of zivu on an image of 1,000,000 entries, beside a 1,000-entry one.
#   bench/many_entries_bench.sh            (zivu from $ZIVU, default build/zivu of the repo)
#   FOLDERS=1000 FILES=1000: the big image's folders and files per folder (1000 x 1000 + the
#   folders = 1,001,000 entries); the baseline is 10 x 100.
#   UPLOAD_SECONDS=120: how long the upload of the big image runs before it is ended with
#   SIGINT (0 = the whole upload: about 3 ms a file here, so most of an hour; each file's
#   data connection also leaves a socket in TIME-WAIT, some 20,000 at a time).
#
# Both trees are written to a tmpfs under /dev/shm (names fit the console's rules; one file
# in 16 holds 1..2047 bytes, the rest are empty, so the image stays small while its tables
# hold every entry) and packed with zivu pack. Measured with /usr/bin/time's maximum
# resident set size: pack, info, ls, ls --long, check, extract into /dev/shm (checked by its
# count of files) and an upload to pyftpdlib on 127.0.0.1 whose folder is on the tmpfs
# (--folder-pause 0; for the big image a time-boxed part of it, unless UPLOAD_SECONDS=0,
# with the files the server had by then). Goal: every peak under 64 MiB.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/bench_lib.sh"
zivu=${ZIVU:-$here/build/zivu}
folders=${FOLDERS:-1000}
files=${FILES:-1000}
upload_seconds=${UPLOAD_SECONDS:-120}
[ -x "$zivu" ] || { echo "no zivu binary at $zivu (set ZIVU)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (scripts/install-deps.sh)" >&2; exit 2; }
free_kib=$(df -Pk /dev/shm 2> /dev/null | awk 'NR == 2 && $1 == "tmpfs" {print $4}')
if [ -z "$free_kib" ] || ((free_kib < 6 * 1024 * 1024)); then
    echo "/dev/shm is no tmpfs with 6 GiB free: the trees and extractions go there" >&2
    exit 2
fi

work=$(mktemp -d /dev/shm/many_entries_bench.XXXXXX)
cleanup() {
    stop_server
    rm -rf "$work"
}
trap cleanup EXIT

make_tree() { # ROOT FOLDERS FILES
    /usr/bin/python3 - "$@" << 'PY'
import os, random, sys
root, folders, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(7)
data = os.urandom(2047)
for d in range(folders):
    folder = os.path.join(root, "d%04d" % d)
    os.makedirs(folder)
    for f in range(files):
        with open(os.path.join(folder, "f%04d.bin" % f), "wb") as out:
            if f % 16 == 0:
                out.write(data[:rnd.randrange(1, 2048)])
PY
}

declare -A rss ms note
# measure KEY CMD...: one run; records peak RSS (KiB) and wall time (ms).
measure() {
    local key=$1; shift
    local a b rc=0
    a=$(now)
    /usr/bin/time -v -o "$work/time.txt" "$@" > /dev/null 2> "$work/err.txt" || rc=$?
    b=$(now)
    rss[$key]=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    ms[$key]=$(((b - a) / 1000000))
    echo "  $key: peak ${rss[$key]} KiB, ${ms[$key]} ms, exit $rc"
    return $rc
}

mkdir "$work/srv"
start_pyftpd "$work/srv" "$work" 7200

printf 'benchpw\n' > "$work/pw"
for size in small big; do
    if [ "$size" = small ]; then nf=10 nper=100; else nf=$folders nper=$files; fi
    tree=$work/tree_$size
    image=$work/$size.iso
    a=$(now); make_tree "$tree" "$nf" "$nper"; b=$(now)
    entries=$((nf * nper + nf))
    note[$size]="$entries entries ($nf folders x $nper files)"
    echo "tree $size: ${note[$size]}, written in $(((b - a) / 1000000)) ms"
    measure "pack.$size" "$zivu" pack "$tree" "$image" || { echo "zivu pack failed:" >&2; cat "$work/err.txt" >&2; exit 1; }
    echo "  image: $(stat -c %s "$image") bytes"
    rm -rf "$tree"
    measure "info.$size" "$zivu" info "$image" || { cat "$work/err.txt" >&2; exit 1; }
    measure "ls.$size" "$zivu" ls "$image" || { cat "$work/err.txt" >&2; exit 1; }
    measure "lslong.$size" "$zivu" ls "$image" --long || { cat "$work/err.txt" >&2; exit 1; }
    measure "check.$size" "$zivu" check "$image" --console || { cat "$work/err.txt" >&2; exit 1; }
    measure "extract.$size" "$zivu" extract "$image" -C "$work/out" --quiet || { cat "$work/err.txt" >&2; exit 1; }
    got=$(find "$work/out" -type f | wc -l)
    [ "$got" = $((nf * nper)) ] || { echo "extract of $size: $got files, not $((nf * nper))" >&2; exit 1; }
    rm -rf "$work/out"
    mkdir -p "$work/local"
    secs=0
    [ "$size" = big ] && secs=$upload_seconds
    cmd=("$zivu" upload "$image" --host "127.0.0.1:$port" --user bench --partition / --game-dir game
        --password-stdin --folder-pause 0 -C "$work/local" --quiet)
    # timeout sends SIGINT, as Ctrl-C would; zivu ends with 130 then.
    [ "$secs" = 0 ] || cmd=(timeout --preserve-status -s INT "$secs" "${cmd[@]}")
    rc=0
    measure "upload.$size" "${cmd[@]}" < "$work/pw" || rc=$?
    if [ "$rc" != 0 ] && { [ "$secs" = 0 ] || [ "$rc" != 130 ]; }; then
        echo "upload of $size failed ($rc):" >&2; cat "$work/err.txt" >&2; exit 1
    fi
    sent=$(find "$work/srv/game" -type f 2> /dev/null | wc -l)
    if [ "$rc" = 0 ]; then
        [ "$sent" = $((nf * nper)) ] || { echo "upload of $size: the server has $sent files, not $((nf * nper))" >&2; exit 1; }
        note[upload.$size]="all $sent files"
    else
        note[upload.$size]="ended after ${secs} s: $sent of $((nf * nper)) files sent"
    fi
    rm -rf "$work/srv/game" "$work/local" "$image"
done

echo "peak RSS (MiB) and wall time (ms); goal: peak under 64 MiB"
printf '%-16s %24s %24s  %s\n' command "${note[small]%% *} entries" "${note[big]%% *} entries" "goal"
for key in pack info ls lslong check extract upload; do
    case $key in lslong) name="ls --long" ;; check) name="check --console" ;; *) name=$key ;; esac
    s=${rss[$key.small]} l=${rss[$key.big]}
    verdict=$(awk -v m="$l" 'BEGIN { print (m < 65536 ? "met" : "MISSED") }')
    awk -v n="$name" -v s="$s" -v st="${ms[$key.small]}" -v l="$l" -v lt="${ms[$key.big]}" -v v="$verdict" 'BEGIN {
        printf "%-16s %8.1f MiB %8d ms %8.1f MiB %8d ms  %s\n", n, s / 1024, st, l / 1024, lt, v }'
done
echo "upload of the small image: ${note[upload.small]}; of the big one: ${note[upload.big]}"
