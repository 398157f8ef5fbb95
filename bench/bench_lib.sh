# SPDX-License-Identifier: MIT
# Sourced by the benches: their clock, their median, and the pyftpdlib server on 127.0.0.1
# they upload to or pull from. Needs $here (the repository) set before.

now() { date +%s%N; }
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

srv_pid=
port=
# start_pyftpd ROOT WORK LIMIT [ARGS...]: user bench, password benchpw, the files of its start
# in WORK. Sets srv_pid and port; file descriptor 3 holds its standard input open.
start_pyftpd() {
    local root=$1 work=$2 limit=$3 k
    shift 3
    rm -f "$work/ctl" "$work/srv.out"
    mkfifo "$work/ctl"
    /usr/bin/python3 "$here/tests/support/pyftpd.py" --root "$root" --user bench --password benchpw \
        --time-limit "$limit" "$@" < "$work/ctl" > "$work/srv.out" 2> "$work/srv.err" &
    srv_pid=$!
    exec 3> "$work/ctl"
    port=
    for ((k = 0; k < 100; k++)); do
        port=$(awk '$1 == "PORT" {print $2}' "$work/srv.out")
        [ -n "$port" ] && break
        sleep 0.1
    done
    [ -n "$port" ] || { echo "the FTP server did not start" >&2; cat "$work/srv.err" >&2; exit 1; }
}
# Closing the server's stdin ends it; it is killed only if it outlives a short wait.
stop_server() {
    local k
    exec 3>&- 2> /dev/null || true
    if [ -n "$srv_pid" ]; then
        for ((k = 0; k < 50; k++)); do kill -0 "$srv_pid" 2> /dev/null || break; sleep 0.1; done
        kill "$srv_pid" 2> /dev/null || true
        wait "$srv_pid" 2> /dev/null || true
    fi
    srv_pid=
}
