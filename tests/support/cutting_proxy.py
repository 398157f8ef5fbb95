#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A proxy in front of an FTP server that loses the end of one upload, as a broken link can.

Control lines pass both ways; each 227 reply is rewritten to name a port of the proxy's own,
which forwards to the server's. The first data connection that brings more than --cut-at bytes
from the client reaches the server only up to that many: the rest is read and thrown away and
the server's side is then closed cleanly, so the server takes a short file for a whole one.
Prints "PORT <n>" once it listens; ends when stdin closes or the time limit passes.
"""
import argparse
import re
import socket
import sys
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("--server-port", type=int, required=True)
ap.add_argument("--cut-at", type=int, required=True)
ap.add_argument("--time-limit", type=float, default=120.0)
args = ap.parse_args()

lock = threading.Lock()
cut_done = False


def pump(src, dst, limit=None):
    """Copies src to dst; past `limit` bytes the rest is read and dropped. Returns bytes read."""
    total = 0
    try:
        while True:
            chunk = src.recv(65536)
            if not chunk:
                break
            if limit is None:
                dst.sendall(chunk)
            elif total < limit:
                dst.sendall(chunk[: limit - total])
            total += len(chunk)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    return total


def data_link(listener, server_port):
    global cut_done
    listener.settimeout(30)
    try:
        client, _ = listener.accept()
    except OSError:
        return
    finally:
        listener.close()
    server = socket.create_connection(("127.0.0.1", server_port), timeout=30)
    with lock:
        cut_here = not cut_done
    # Server to client (listings) as it comes; client to server cut once.
    back = threading.Thread(target=pump, args=(server, client), daemon=True)
    back.start()
    if cut_here:
        got = pump(client, server, args.cut_at)
        if got > args.cut_at:
            with lock:
                cut_done = True
            sys.stdout.write("-- cut at %d of %d\n" % (args.cut_at, got))
            sys.stdout.flush()
    else:
        pump(client, server)
    back.join(30)
    client.close()
    server.close()


PASV = re.compile(rb"^227 .*\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)")


def server_to_client(server, client):
    buf = b""
    try:
        while True:
            chunk = server.recv(65536)
            if not chunk:
                break
            buf += chunk
            while b"\n" in buf:
                line, _, buf = buf.partition(b"\n")
                m = PASV.match(line)
                if m:
                    port = int(m.group(5)) * 256 + int(m.group(6))
                    listener = socket.socket()
                    listener.bind(("127.0.0.1", 0))
                    listener.listen(1)
                    mine = listener.getsockname()[1]
                    threading.Thread(target=data_link, args=(listener, port), daemon=True).start()
                    line = b"227 Entering Passive Mode (127,0,0,1,%d,%d).\r" % (mine >> 8, mine & 255)
                client.sendall(line + b"\n")
    except OSError:
        pass
    try:
        client.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def session(client):
    server = socket.create_connection(("127.0.0.1", args.server_port), timeout=30)
    server.settimeout(None)
    threading.Thread(target=server_to_client, args=(server, client), daemon=True).start()
    pump(client, server)


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    sys.stdout.write("PORT %d\n" % listener.getsockname()[1])
    sys.stdout.flush()

    def accept_loop():
        while True:
            try:
                c, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=session, args=(c,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    deadline = time.monotonic() + args.time_limit

    def watch_stdin():
        sys.stdin.buffer.read()

    t = threading.Thread(target=watch_stdin, daemon=True)
    t.start()
    while t.is_alive() and time.monotonic() < deadline:
        t.join(0.2)


main()
