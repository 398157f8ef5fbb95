#!/usr/bin/python3
"""A scripted FTP server that answers as an Xbox console's does, with faults on request.

Plain sockets, one control connection at a time. Every command line it receives goes to
--log as received (raw bytes), with "-- " lines for connection events, so a test can
assert the exact exchange. Prints "PORT <n>" once it listens; ends when stdin closes or
the time limit passes.
"""
import argparse
import os
import socket
import struct
import sys
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("--log", required=True)
ap.add_argument("--root", help="folder where stored files are saved, by bare name")
ap.add_argument("--user", default="xbox")
ap.add_argument("--password", default="xbox")
ap.add_argument("--time-limit", type=float, default=60.0)
ap.add_argument("--mkd-exists", action="append", default=[], help="MKD of this name answers 550")
ap.add_argument("--cwd-refused", action="store_true", help="every CWD answers 550")
ap.add_argument("--drop-mid-stor", type=int, metavar="BYTES",
                help="after this many bytes of STOR data, cut the data and control connections")
ap.add_argument("--silent", action="append", default=[], metavar="VERB",
                help="never answer this command (GREETING: send no greeting)")
ap.add_argument("--no-data-connection", action="store_true",
                help="in active mode answer STOR 150 but never connect")
ap.add_argument("--stall-stor", action="store_true",
                help="open the data connection for STOR but never read from it")
ap.add_argument("--stor-final", type=int, help="final STOR reply (426, 450), then a 226")
ap.add_argument("--data-wait", type=float, metavar="SECONDS",
                help="a data connection set up by PORT or PASV is given up after this long: STOR gets 425")
ap.add_argument("--multiline-greeting", action="store_true")
ap.add_argument("--pasv-address", default="127.0.0.1", help="address named in the 227 reply")
ap.add_argument("--intruder", action="store_true",
                help="in active mode connect first from 127.0.0.2, then for real")
ap.add_argument("--long-reply", metavar="VERB", help="answer this command with a 70 KiB line")
ap.add_argument("--endless-reply", metavar="VERB",
                help="answer this command with a multi-line reply of 5000 short lines, never ended")
ap.add_argument("--full-backlog", action="store_true",
                help="accept nothing and keep the listen queue full, so connects get no answer")
ap.add_argument("--reply", action="append", default=[], metavar="VERB=TEXT",
                help="fixed reply; \\n separates lines")
args = ap.parse_args()

deadline = time.monotonic() + args.time_limit
log_file = open(args.log, "ab", buffering=0)
fixed = {}
for item in args.reply:
    verb, _, text = item.partition("=")
    fixed[verb.upper()] = text.replace("\\n", "\n")


def log(line):
    log_file.write(line + b"\n")


def remaining():
    return max(0.05, deadline - time.monotonic())


class Dropped(Exception):
    pass


def cut(sock):
    # RST instead of FIN: the way a console that crashes or loses power goes away.
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
    except OSError:
        pass


class Session:
    def __init__(self, conn):
        self.conn = conn
        self.buf = b""
        self.user = None
        self.cwd = []
        self.port_addr = None
        self.pasv_listener = None

    def reply(self, text):
        self.conn.sendall(text.replace("\n", "\r\n").encode() + b"\r\n")

    def lines(self):
        while time.monotonic() < deadline:
            while b"\n" in self.buf:
                line, _, self.buf = self.buf.partition(b"\n")
                yield line[:-1] if line.endswith(b"\r") else line
            self.conn.settimeout(min(0.5, remaining()))
            try:
                chunk = self.conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return
            self.buf += chunk

    def run(self):
        if "GREETING" not in [s.upper() for s in args.silent]:
            if args.multiline_greeting:
                self.reply("220-Xbox FTP server\n220-This is a multi-line greeting\n220 Ready")
            else:
                self.reply("220 Xbox FTP server ready")
        for line in self.lines():
            log(line)
            verb, _, arg = line.partition(b" ")
            verb = verb.upper().decode("latin-1")
            if verb in [s.upper() for s in args.silent]:
                continue
            if args.long_reply and verb == args.long_reply.upper():
                self.conn.sendall(b"257 \"" + b"x" * (70 * 1024) + b"\"\r\n")
                continue
            if args.endless_reply and verb == args.endless_reply.upper():
                self.conn.sendall(b"257-more\r\n" * 5000)
                continue
            if verb in fixed:
                self.reply(fixed[verb])
                continue
            handler = getattr(self, "do_" + verb, None)
            if handler is None:
                self.reply("502 Command not implemented")
            elif handler(arg) is False:
                return

    def do_USER(self, arg):
        self.user = arg
        self.reply("331 Password required")

    def do_PASS(self, arg):
        if self.user == args.user.encode() and arg == args.password.encode():
            self.reply("230 User logged in")
        else:
            self.reply("530 Login incorrect")

    def do_TYPE(self, arg):
        self.reply("200 Type set to " + arg.decode("latin-1"))

    def do_SYST(self, arg):
        # Consoles do not know SYST.
        self.reply("500 Command not understood")

    def do_NOOP(self, arg):
        self.reply("200 NOOP ok")

    def do_CWD(self, arg):
        if args.cwd_refused:
            self.reply("550 No such folder")
            return
        parts = arg.split(b"/")
        if arg.startswith(b"/"):
            self.cwd = []
        for p in parts:
            if p == b"..":
                self.cwd = self.cwd[:-1]
            elif p and p != b".":
                self.cwd.append(p)
        self.reply("250 CWD command successful")

    def do_CDUP(self, arg):
        self.cwd = self.cwd[:-1]
        self.reply("250 CDUP command successful")

    def do_MKD(self, arg):
        if arg.decode("latin-1") in args.mkd_exists:
            self.reply("550 Directory exists")
        else:
            # Consoles answer 250 here, not RFC 959's 257.
            self.reply("250 Directory created")

    def do_PWD(self, arg):
        path = b"/" + b"/".join(self.cwd)
        self.conn.sendall(b'257 "' + path + b'" is current\r\n')

    def do_PORT(self, arg):
        n = [int(x) for x in arg.split(b",")]
        self.port_addr = ("%d.%d.%d.%d" % tuple(n[:4]), n[4] * 256 + n[5])
        self.pasv_listener = None
        self.data_since = time.monotonic()
        self.reply("200 PORT command successful")

    def do_PASV(self, arg):
        lst = socket.socket()
        lst.bind(("0.0.0.0" if args.pasv_address != "127.0.0.1" else "127.0.0.1", 0))
        lst.listen(4)
        self.pasv_listener = lst
        self.port_addr = None
        self.data_since = time.monotonic()
        port = lst.getsockname()[1]
        a = args.pasv_address.split(".")
        self.reply("227 Entering Passive Mode (%s,%s,%s,%s,%d,%d)" % (a[0], a[1], a[2], a[3], port >> 8, port & 255))

    def open_data(self):
        if self.pasv_listener is not None:
            self.pasv_listener.settimeout(min(10.0, remaining()))
            data, _ = self.pasv_listener.accept()
            self.pasv_listener.close()
            self.pasv_listener = None
            return data
        if self.port_addr is None:
            return None
        if args.intruder:
            stranger = socket.create_connection(self.port_addr, timeout=5, source_address=("127.0.0.2", 0))
            try:
                got = stranger.recv(65536)
                log(b"-- intruder got %d bytes" % len(got) if got else b"-- intruder dropped")
            except OSError:
                log(b"-- intruder dropped")
            stranger.close()
        return socket.create_connection(self.port_addr, timeout=5, source_address=("127.0.0.1", 0))

    def do_STOR(self, arg):
        if self.pasv_listener is None and self.port_addr is None:
            self.reply("425 Use PORT or PASV first")
            return
        if args.data_wait is not None and time.monotonic() - self.data_since > args.data_wait:
            log(b"-- data connection given up")
            if self.pasv_listener is not None:
                self.pasv_listener.close()
            self.pasv_listener = self.port_addr = None
            self.reply("425 Data connection timed out")
            return
        self.reply("150 Opening BINARY mode data connection")
        if args.no_data_connection and self.pasv_listener is None:
            return
        data = self.open_data()
        if args.stall_stor:
            # Hold the data connection unread until the client gives up on the control one.
            for line in self.lines():
                log(line)
            data.close()
            return False
        received = bytearray()
        data.settimeout(min(10.0, remaining()))
        while True:
            chunk = data.recv(65536)
            if not chunk:
                break
            received += chunk
            if args.drop_mid_stor is not None and len(received) >= args.drop_mid_stor:
                log(b"-- dropped after %d bytes" % len(received))
                cut(data)
                cut(self.conn)
                return False
        data.close()
        log(b"-- received %d bytes" % len(received))
        if args.root:
            with open(os.path.join(os.fsencode(args.root), os.path.basename(arg)), "wb") as f:
                f.write(received)
        if args.stor_final:
            self.reply("%d Transfer failed\n226 Closing data connection" % args.stor_final)
        else:
            self.reply("226 Transfer complete")

    def do_QUIT(self, arg):
        self.reply("221 Goodbye")
        return False


def watch_stdin():
    try:
        while sys.stdin.buffer.read(4096):
            pass
    finally:
        os._exit(0)


def main():
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(0 if args.full_backlog else 4)
    if args.full_backlog:
        # With a queue of length 0 one unaccepted connection fills it; Linux then drops
        # further SYNs, as a console that is switched off or busy would leave them unanswered.
        filler = socket.create_connection(server.getsockname(), timeout=5)
    sys.stdout.write("PORT %d\n" % server.getsockname()[1])
    sys.stdout.flush()
    threading.Thread(target=watch_stdin, daemon=True).start()
    if args.full_backlog:
        time.sleep(remaining())
        os._exit(0)
    while time.monotonic() < deadline:
        server.settimeout(min(0.5, remaining()))
        try:
            conn, _ = server.accept()
        except socket.timeout:
            continue
        log(b"-- connected")
        try:
            Session(conn).run()
        except OSError as e:
            log(b"-- error " + str(e).encode())
        try:
            conn.close()
        except OSError:
            pass
        log(b"-- closed")
    os._exit(0)


if __name__ == "__main__":
    main()
