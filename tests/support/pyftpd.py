#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A real FTP server (pyftpdlib) on 127.0.0.1 for the tests.

Prints "PORT <n>" once it listens, then serves until stdin closes, it is killed or the
time limit passes, so a test that dies never leaves it running for long.
"""
import argparse
import logging
import os
import sys
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--time-limit", type=float, default=120.0)
    ap.add_argument("--read-limit", type=int, metavar="BYTES_PER_S",
                    help="receive uploads no faster than this, as a slow console does")
    ap.add_argument("--log", help="every command line received goes here, one a line")
    args = ap.parse_args()

    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, os.path.abspath(args.root), perm="elradfmwMT")

    log_file = open(args.log, "a", buffering=1, encoding="utf-8", errors="surrogateescape") if args.log else None

    class Handler(FTPHandler):
        def pre_process_command(self, line, cmd, arg):
            if log_file:
                log_file.write(("PASS ****" if cmd == "PASS" else line) + "\n")
            return super().pre_process_command(line, cmd, arg)

    Handler.authorizer = authorizer
    # A wrong password is answered at once instead of after pyftpdlib's 3 s penalty.
    Handler.auth_failed_timeout = 0
    Handler.permit_foreign_addresses = False
    if args.read_limit:
        class Slow(ThrottledDTPHandler):
            read_limit = args.read_limit
        Handler.dtp_handler = Slow

    server = FTPServer(("127.0.0.1", 0), Handler)
    port = server.socket.getsockname()[1]
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        finally:
            os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()

    deadline = time.monotonic() + args.time_limit
    while time.monotonic() < deadline:
        server.serve_forever(timeout=0.2, blocking=False, handle_exit=False)
    os._exit(0)


if __name__ == "__main__":
    main()
