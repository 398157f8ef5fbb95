#!/bin/bash
# SPDX-License-Identifier: MIT
# `zivu upload` against lftp `mirror -R`, side by side, to the FTP server of a console
# dashboard (LithiumX's, built for Linux from ../shared/peers/lithiumx-ftpd).
#   bench/dashboard_bench.sh [ROUNDS]      (zivu from $ZIVU, default build/zivu of the repo)
#   PASSIVE=1 for passive mode only, PASSIVE=0 for active only; both by default.
#
# The tree: about 1,200 files and 300 MB in 16 folders. lftp starts from the extracted tree,
# zivu from the image (its local copies are part of the timed run). lftp runs with
# `set ftp:use-feat no`, into folders made beforehand on the server's disk: the server's
# quirks break lftp's own folder making. zivu runs with --folder-pause 0. The server's drive
# folder is on a tmpfs under /dev/shm. Per mode, one untimed warm-up each, then ROUNDS
# alternating rounds; each upload is checked with diff -r and cleared before the next.
# Printed: every run, the medians and the ratio of the medians with its goal.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/bench_lib.sh"
zivu=${ZIVU:-$here/build/zivu}
rounds=${1:-2}
case ${PASSIVE:-} in
1) modes=passive ;;
0) modes=active ;;
"") modes="active passive" ;;
*) echo "PASSIVE: 1 or 0, not $PASSIVE" >&2; exit 2 ;;
esac
peer=$here/../shared/peers/lithiumx-ftpd
lftp=/usr/bin/lftp
[ -x "$zivu" ] || { echo "no zivu binary at $zivu (set ZIVU)" >&2; exit 2; }
if [ ! -x "$peer/build.sh" ]; then
    echo "SKIPPED: the dashboard's FTP server is not there ($peer is missing)"
    exit 0
fi
if [ ! -x "$lftp" ]; then
    echo "lftp is missing: installing the Debian package lftp" >&2
    if [ "$(id -u)" = 0 ]; then apt-get install -y lftp > /dev/null; else sudo apt-get install -y lftp > /dev/null; fi \
        || { echo "could not install lftp: run 'sudo apt-get install lftp'" >&2; exit 2; }
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/dashboard_bench.XXXXXX")
srv=$(mktemp -d /dev/shm/dashboard_bench_srv.XXXXXX)
srv_pid=
cleanup() {
    # The server ends by the signal: its status (143) is not the bench's.
    [ -z "$srv_pid" ] || { kill "$srv_pid" 2> /dev/null; wait "$srv_pid" 2> /dev/null; } || true
    rm -rf "$work" "$srv"
}
trap cleanup EXIT

server=$here/build/peers/lithiumx-ftpd/lithiumx-ftpd
if [ ! -x "$server" ]; then
    sh "$peer/build.sh" "$work/server" > /dev/null
    server=$work/server/lithiumx-ftpd
fi
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$srv/E/Games"
FTPD_PORT=$port FTPD_ROOT=$srv FTPD_LIFETIME=7200 "$server" > "$work/srv.log" 2>&1 &
srv_pid=$!
for ((k = 0; k < 100; k++)); do
    (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null && break
    sleep 0.05
done

tree=$work/tree
image=$work/tree.iso
/usr/bin/python3 "$here/bench/make_tree.py" "$tree" --files 1200 --top 4 --sub 3 --max-mib 2.6 > "$work/tree.txt"
read -r _ nfiles _ nfolders _ tree_bytes < "$work/tree.txt"
"$zivu" pack "$tree" "$image" > /dev/null
mkdir "$work/local"

check_and_clear() {
    diff -r "$tree" "$srv/E/Games/$2" > /dev/null || { echo "$1: the console's folder differs from the tree" >&2; exit 1; }
    rm -rf "${srv:?}/E/Games/$2"
}
zivu_run() {
    local flag=(--folder-pause 0)
    [ "$1" = passive ] && flag+=(--passive)
    sync
    local a b
    a=$(now)
    printf 'xbox\n' | "$zivu" upload "$image" --host "127.0.0.1:$port" --user xbox --partition /E/Games \
        --game-dir Z --password-stdin "${flag[@]}" -C "$work/local" --quiet > /dev/null
    b=$(now)
    last_ns=$((b - a))
    check_and_clear zivu Z
}
lftp_run() {
    local pasv=off
    [ "$1" = passive ] && pasv=on
    (cd "$tree" && find . -type d -exec mkdir -p "$srv/E/Games/L/{}" \;)
    sync
    local a b
    a=$(now)
    # A path given to mirror is misread by this server; a cd into the made folder is not.
    "$lftp" -u xbox,xbox -p "$port" -e "set cmd:fail-exit yes; set ftp:use-feat no; set ftp:passive-mode $pasv; set net:max-retries 1; cd /E/Games/L; mirror -R $tree .; quit" 127.0.0.1 \
        > "$work/lftp.out" 2>&1 || { echo "lftp failed:" >&2; cat "$work/lftp.out" >&2; exit 1; }
    b=$(now)
    last_ns=$((b - a))
    check_and_clear lftp L
}

echo "server: the LithiumX dashboard's FTP server on 127.0.0.1, its drive folder on $srv; lftp $("$lftp" --version | awk 'NR == 1 {print $4}')"
echo "tree: $nfiles files, $nfolders folders, $tree_bytes bytes; zivu upload --folder-pause 0; lftp mirror -R with ftp:use-feat no"
for mode in $modes; do
    zivu_run "$mode"; lftp_run "$mode" # warm-up, untimed
    t_z=() t_l=()
    for ((i = 0; i < rounds; i++)); do
        if ((i % 2 == 0)); then
            zivu_run "$mode"; t_z+=("$last_ns"); lftp_run "$mode"; t_l+=("$last_ns")
        else
            lftp_run "$mode"; t_l+=("$last_ns"); zivu_run "$mode"; t_z+=("$last_ns")
        fi
    done
    awk -v mode="$mode" -v r="$rounds" -v z="$(median "${t_z[@]}")" -v l="$(median "${t_l[@]}")" \
        -v zs="${t_z[*]}" -v ls="${t_l[*]}" '
    BEGIN {
        printf "-- %s mode, %d alternating rounds each (each checked with diff -r) --\n", mode, r
        printf "runs (ms), zivu upload: "; k = split(zs, za, " "); for (i = 1; i <= k; i++) printf " %.0f", za[i] / 1e6; printf "\n"
        printf "runs (ms), lftp mirror: "; split(ls, la, " "); for (i = 1; i <= k; i++) printf " %.0f", la[i] / 1e6; printf "\n"
        printf "RATIO zivu/lftp time, dashboard server, %s: %.3f (goal <= 1.0: %s)\n", mode, z / l, (z / l <= 1.0 ? "met" : "MISSED")
    }'
done
