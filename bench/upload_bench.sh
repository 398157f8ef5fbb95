#!/bin/bash
# SPDX-License-Identifier: MIT
# `zivu upload` against `curl -T` of the same files to the same local FTP server, one run.
#   bench/upload_bench.sh [ROUNDS]         (zivu from $ZIVU, default build/zivu of the repo)
#   MODES="active passive" by default; MODES=active for active mode only.
#
# A tree of ~600 MiB of real data in FOLDERS=4 folders is packed; pyftpdlib serves a fresh
# folder on 127.0.0.1. Per mode, zivu (extract a file, STOR it, delete it) and one curl
# invocation that uploads every file over one control connection (a config file of
# url/upload-file pairs, --ftp-create-dirs; -P - is an active data connection to the
# control connection's address like zivu's default, though curl says EPRT where zivu says
# PORT; --ftp-pasv the passive variant) run alternately after one
# untimed warm-up each. Each run's upload is checked with diff -r and the server folder is
# emptied before the next. The local extraction alone is timed too, to show its share
# (zivu copies the files to come while it uploads, so that share mostly overlaps).
# zivu pauses 250 ms after each folder's MKD (the console wants it). The timed runs take
# the pauses out with --folder-pause 0 (subtracting 4 x 0.25 s would leave in what the idle
# quarter seconds cost afterwards); one more run per mode with the pauses is shown apart.
#
# Where the server keeps the files matters: a console writes to a disk of its own, while
# here the server may share a file system with zivu's local copies. On ext4 without a
# journal, creating an inode skips every inode of its group deleted within the last minute,
# so the copies zivu deletes slow down the server's file creation (and not curl's, which
# deletes nothing). Both arrangements are measured (SERVER_ROOTS="apart same" by default):
# apart puts the server folder on a tmpfs under /dev/shm (skipped when that is missing or
# too small), same beside the local work folder.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/bench_lib.sh"
zivu=${ZIVU:-$here/build/zivu}
rounds=${1:-7}
modes=${MODES:-active passive}
server_roots=${SERVER_ROOTS:-apart same}
[ -x "$zivu" ] || { echo "no zivu binary at $zivu (set ZIVU)" >&2; exit 2; }
for tool in /usr/bin/time /usr/bin/curl; do
    [ -x "$tool" ] || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/upload_bench.XXXXXX")
srv=
apart=
cleanup() {
    stop_server
    [ -z "$apart" ] || rm -rf "$apart"
    rm -rf "$work"
}
trap cleanup EXIT

/usr/bin/python3 "$here/bench/make_tree.py" "$work/tree" --files 600 --top 2 --sub 1 --big 64,200 \
    | tee "$work/tree.txt"
read -r _ nfiles _ nfolders _ tree_bytes < "$work/tree.txt"
"$zivu" pack "$work/tree" "$work/tree.iso" > /dev/null

mkdir "$work/local"
start_server() { # ROOT: sets srv, port and the curl config
    srv=$1
    mkdir -p "$srv"
    start_pyftpd "$srv" "$work" 900
    # One curl config: every file of the tree to the same path under game/.
    (cd "$work/tree" && find . -type f | sort) | while read -r f; do
        f=${f#./}
        printf 'url = "ftp://127.0.0.1:%s/game/%s"\nupload-file = "%s"\n' "$port" "$f" "$work/tree/$f"
    done > "$work/curl.cfg"
}

check_and_clear() {
    local who=$1
    diff -r "$work/tree" "$srv/game" > /dev/null || { echo "$who: server folder differs from the tree" >&2; exit 1; }
    [ -z "$(find "$work/local" -mindepth 1 -print -quit)" ] || { echo "$who: local work folder not empty" >&2; exit 1; }
    rm -rf "$srv/game"
}
zivu_run() { # MODE [PAUSE_MS]: sets last_ns and last_kib
    local flag=(--folder-pause "${2:-0}")
    [ "$1" = passive ] && flag+=(--passive)
    sync
    local a b
    a=$(now)
    printf 'benchpw\n' | /usr/bin/time -f %M -o "$work/zivu.rss" "$zivu" upload "$work/tree.iso" \
        --host "127.0.0.1:$port" --user bench --partition / --game-dir game --password-stdin \
        "${flag[@]}" -C "$work/local" --quiet > /dev/null
    b=$(now)
    last_ns=$((b - a)); last_kib=$(tail -n 1 "$work/zivu.rss")
    check_and_clear zivu
}
curl_run() { # MODE: sets last_ns and last_conn (control connections opened)
    local flag=(-P -)
    [ "$1" = passive ] && flag=(--ftp-pasv)
    sync
    local a b
    a=$(now)
    /usr/bin/curl -sS --user bench:benchpw --ftp-create-dirs "${flag[@]}" -K "$work/curl.cfg" \
        -v 2> "$work/curl.log"
    b=$(now)
    # Data connections go to other ports; only the control port counts.
    last_conn=$(grep -c "Trying 127.0.0.1:$port\.\.\." "$work/curl.log" || true)
    last_ns=$((b - a))
    check_and_clear curl
}

echo "tree: $nfiles files, $nfolders folders, $tree_bytes bytes; server pyftpdlib on 127.0.0.1"
read -r fstype fsdev < <(findmnt -no FSTYPE,SOURCE -T "$work" 2> /dev/null || echo "? ?")
if [ "$fstype" = ext4 ]; then
    if [ -d "/proc/fs/jbd2/$(basename "$fsdev")-8" ]; then
        echo "work folder on ext4 with a journal ($fsdev)"
    else
        echo "work folder on ext4 without a journal ($fsdev): new inodes skip the ones deleted in the last minute"
    fi
else
    echo "work folder on $fstype ($fsdev)"
fi
echo "timed zivu runs use --folder-pause 0; one run per mode with the 250 ms pauses is shown apart"
# What zivu upload does besides the FTP: its local extraction, alone.
declare -a t_x=()
for ((i = 0; i <= rounds; i++)); do
    rm -rf "$work/xout"; sync
    a=$(now); "$zivu" extract "$work/tree.iso" -C "$work/xout" --quiet > /dev/null; b=$(now)
    if ((i > 0)); then t_x+=($((b - a))); fi
done
rm -rf "$work/xout"
local_ns=$(median "${t_x[@]}")
awk -v x="$local_ns" 'BEGIN { printf "zivu extract of the same image alone (the local step of zivu upload): median %.1f ms\n", x / 1e6 }'
for where in $server_roots; do
    case $where in
    apart)
        free_kib=$(df -Pk /dev/shm 2> /dev/null | awk 'NR == 2 && $1 == "tmpfs" {print $4}')
        if [ -z "$free_kib" ] || ((free_kib < tree_bytes / 1024 * 2)); then
            echo "== server folder apart: skipped, /dev/shm is no tmpfs with room for two copies of the tree"
            continue
        fi
        apart=$(mktemp -d /dev/shm/upload_bench_srv.XXXXXX)
        start_server "$apart"
        echo "== server folder apart, on the tmpfs $apart (as a console's own disk) =="
        ;;
    same)
        start_server "$work/srv"
        echo "== server folder on the file system of the local work folder ($work) =="
        ;;
    *) echo "SERVER_ROOTS: apart or same, not $where" >&2; exit 2 ;;
    esac
    for mode in $modes; do
        zivu_run "$mode"; curl_run "$mode" # warm-up, untimed
        declare -a t_z=() t_c=() m_z=()
        conns=0
        for ((i = 0; i < rounds; i++)); do
            if ((i % 2 == 0)); then
                zivu_run "$mode"; t_z+=("$last_ns"); m_z+=("$last_kib")
                curl_run "$mode"; t_c+=("$last_ns")
            else
                curl_run "$mode"; t_c+=("$last_ns")
                zivu_run "$mode"; t_z+=("$last_ns"); m_z+=("$last_kib")
            fi
            if ((last_conn > conns)); then conns=$last_conn; fi
        done
        zivu_run "$mode" 250; paused_ns=$last_ns
        awk -v mode="$mode" -v where="$where" -v r="$rounds" -v b="$tree_bytes" -v n="$nfolders" -v pz="$paused_ns" \
            -v z="$(median "${t_z[@]}")" -v c="$(median "${t_c[@]}")" -v conns="$conns" -v x="$local_ns" \
            -v zm="$(printf '%s\n' "${m_z[@]}" | sort -n | tail -n 1)" -v zs="${t_z[*]}" -v cs="${t_c[*]}" 'BEGIN {
            zt = z / 1e9; ct = c / 1e9; zp = pz / 1e9
            printf "-- %s mode, server folder %s, %d alternating rounds each (each checked with diff -r) --\n", mode, where, r
            printf "runs (ms), zivu upload --folder-pause 0: "; k = split(zs, a, " "); for (i = 1; i <= k; i++) printf " %.0f", a[i] / 1e6; printf "\n"
            printf "runs (ms), curl -T:                      "; k = split(cs, a, " "); for (i = 1; i <= k; i++) printf " %.0f", a[i] / 1e6; printf "\n"
            printf "curl control connections per invocation: %d\n", conns
            printf "zivu upload median %8.1f ms: %7.1f MiB/s\n", zt * 1e3, b / 1048576 / zt
            printf "curl -T     median %8.1f ms: %7.1f MiB/s\n", ct * 1e3, b / 1048576 / ct
            printf "RATIO zivu/curl throughput, pauses taken out: %.3f (goal >= 0.9: %s)\n", \
                ct / zt, (ct / zt >= 0.9 ? "met" : "MISSED")
            # Each round runs the two back to back, so a slow spell of the machine hits both.
            k = split(zs, za, " "); split(cs, ca, " ")
            for (i = 1; i <= k; i++) pr[i] = ca[i] / za[i]
            for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (pr[j] < pr[i]) { t = pr[i]; pr[i] = pr[j]; pr[j] = t }
            printf "median of the %d per-round ratios (curl time / zivu time of the same round): %.3f\n", k, pr[int((k + 1) / 2)]
            printf "one run with the pauses (%d folders x 250 ms): %.1f ms, ratio %.3f\n", n, zp * 1e3, ct / zp
            # The local copies are part of the job, not of FTP. Most of them now run ahead during
            # the uploads, so taking the whole extraction time off overstates: an upper bound.
            printf "ratio with the whole local extraction time also taken out (upper bound): %.3f\n", ct / (zt - x / 1e9)
            printf "peak RSS zivu upload: %.1f MiB\n", zm / 1024
        }'
    done
    stop_server
done
