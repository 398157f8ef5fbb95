#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A scripted FTP server that answers as an Xbox console's does, with faults on request.

Plain sockets, one control connection at a time. Every command line it receives goes to
--log as received (raw bytes), with "-- " lines for connection events, so a test can
assert the exact exchange. Prints "PORT <n>" once it listens; ends when stdin closes or
the time limit passes.
"""
import argparse
import os
import select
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
ap.add_argument("--not-implemented", action="append", default=[], metavar="VERB",
                help="this command answers 502 and FEAT does not name it")
# The commands consoles most often lack, by a flag of their own.
for flag, verb in (("--no-feat", "FEAT"), ("--no-size", "SIZE"), ("--no-list", "LIST"), ("--no-pasv", "PASV")):
    ap.add_argument(flag, dest="not_implemented", action="append_const", const=verb,
                    help="--not-implemented " + verb)
ap.add_argument("--list-style", choices=["unix", "dos"], default="unix")
ap.add_argument("--mlsd", action="store_true", help="FEAT names MLST and MLSD answers")
ap.add_argument("--trickle-listing", type=float, metavar="SECONDS",
                help="send listings one line every SECONDS, without end, never closing the data connection")
ap.add_argument("--list-final", metavar="REPLY",
                help="send a listing's final reply once its data went, before its data connection closes")
ap.add_argument("--list-hold", type=float, default=0, metavar="SECONDS",
                help="with --list-final: keep the data connection open this long after it, or until the "
                     "client closes it")
ap.add_argument("--list-upper", action="store_true",
                help="name everything in listings in capitals, as a file system that ignores case may")
ap.add_argument("--listing-bytes", type=int, metavar="BYTES",
                help="pad every listing with lines of made-up files to at least BYTES")
ap.add_argument("--connect-at-port", action="store_true",
                help="open an active data connection at PORT, as pyftpdlib does, and send a listing "
                     "with its 150 and 226 in one burst once the data is sent")
ap.add_argument("--short-read", type=int, metavar="BYTES",
                help="STOR: read only this many bytes, answer 226 and close the data connection")
ap.add_argument("--drop-data-mid-stor", type=int, metavar="BYTES",
                help="STOR: after this many bytes cut the data connection only, then answer 426")
ap.add_argument("--close-after-150", action="store_true",
                help="STOR: answer 150, then close the control connection without connecting")
ap.add_argument("--tree", action="store_true",
                help="keep a real tree under --root across connections, as a console's disk: CWD into "
                     "a missing folder and MKD of a name taken answer 550, STOR writes as data comes")
ap.add_argument("--drop-after-stors", type=int, metavar="N",
                help="once N STORs are complete (over all connections), cut the links in the middle "
                     "of the next one, once")
ap.add_argument("--read-rate", type=float, metavar="BYTES_PER_S",
                help="STOR: read the data no faster than this, as a slow console's disk does")
ap.add_argument("--console-feat", action="store_true",
                help="FEAT answers as the LithiumX dashboard does: a first line '211 Extensions "
                     "supported:' (blank, not hyphen), the features, then '211 End.'")
ap.add_argument("--mkd-exists-code", default="550", help="the code MKD of an existing folder gets (521, 553)")
ap.add_argument("--hide-dot", action="store_true", help="LIST and MLSD never show names that begin with '.'")
ap.add_argument("--one-command-per-read", action="store_true",
                help="take only the first command of each recv() and drop the rest, as console servers do")
ap.add_argument("--data-rcvbuf", type=int, metavar="BYTES",
                help="SO_RCVBUF of data connections, set before they connect")
ap.add_argument("--retr-cut", type=int, metavar="BYTES",
                help="RETR: reset the data connection after this many bytes of a longer file, then 426")
ap.add_argument("--retr-short", type=int, metavar="BYTES",
                help="RETR: close the data connection after this many bytes of a longer file, and still say 226")
ap.add_argument("--retr-final", default="226 Transfer complete", metavar="REPLY",
                help="RETR's final reply, sent once the data went and before its connection closes, as a "
                     "console that fails its read past the end answers; empty: none")
ap.add_argument("--retr-hold", type=float, default=0, metavar="SECONDS",
                help="RETR: keep the data connection open this long after the final reply (or its place), "
                     "or until the client closes it")
ap.add_argument("--retr-rate", type=float, metavar="BYTES_PER_S",
                help="RETR: send no faster than this, as a console's disk and link do")
ap.add_argument("--list-size-delta", type=int, default=0, metavar="N",
                help="LIST and MLSD give every file that is not empty N bytes more than it holds")
args = ap.parse_args()

deadline = time.monotonic() + args.time_limit
log_file = open(args.log, "ab", buffering=0)
if args.tree and not args.root:
    ap.error("--tree needs --root")
stors_done = 0  # complete STORs, for --drop-after-stors
dropped_once = False
not_implemented = {verb.upper() for verb in args.not_implemented}
silent = {verb.upper() for verb in args.silent}
# Commands answered in place of their handler, by verb: a later entry wins, so --silent
# over --long-reply over --endless-reply over --reply over --not-implemented.
answers = {verb: lambda session: session.reply("502 Command not implemented") for verb in not_implemented}
for item in args.reply:
    verb, _, text = item.partition("=")
    answers[verb.upper()] = lambda session, text=text.replace("\\n", "\n"): session.reply(text)
if args.endless_reply:
    answers[args.endless_reply.upper()] = lambda session: session.conn.sendall(b"257-more\r\n" * 5000)
if args.long_reply:
    answers[args.long_reply.upper()] = lambda session: session.conn.sendall(
        b"257 \"" + b"x" * (70 * 1024) + b"\"\r\n")
for verb in silent:
    answers[verb] = lambda session: None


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
        self.files = {}  # (folder, name) -> size of what STOR received
        self.dirs = set()  # (folder, name) made by MKD

    # --tree: the folder of the current directory, or of a name in it, on disk.
    def disk(self, name=None):
        parts = [os.fsencode(args.root)] + list(self.cwd)
        if name is not None:
            parts.append(name)
        return os.path.join(*parts)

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
            if args.one_command_per_read:
                first, nl, rest = chunk.partition(b"\n")
                if rest:
                    log(b"-- dropped: " + rest)
                chunk = first + nl
            self.buf += chunk

    def run(self):
        if "GREETING" not in silent:
            if args.multiline_greeting:
                self.reply("220-Xbox FTP server\n220-This is a multi-line greeting\n220 Ready")
            else:
                self.reply("220 Xbox FTP server ready")
        for line in self.lines():
            log(line)
            verb, _, arg = line.partition(b" ")
            verb = verb.upper().decode("latin-1")
            if verb in answers:
                answers[verb](self)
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
        old = list(self.cwd)
        if arg.startswith(b"/"):
            self.cwd = []
        for p in parts:
            if p == b"..":
                self.cwd = self.cwd[:-1]
            elif p and p != b".":
                self.cwd.append(p)
        if args.tree and not os.path.isdir(self.disk()):
            self.cwd = old
            self.reply("550 No such folder")
            return
        self.reply("250 CWD command successful")

    def do_CDUP(self, arg):
        self.cwd = self.cwd[:-1]
        self.reply("250 CDUP command successful")

    def do_MKD(self, arg):
        if arg.decode("latin-1") in args.mkd_exists:
            self.reply(args.mkd_exists_code + " Directory exists")
        elif args.tree:
            try:
                os.mkdir(self.disk(arg))
            except FileExistsError:
                self.reply(args.mkd_exists_code + " File exists")
                return
            except OSError:
                self.reply("550 Cannot make the folder")
                return
            self.reply("250 Directory created")
        else:
            self.dirs.add((tuple(self.cwd), arg))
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
        self.early_data = None
        if args.connect_at_port:
            self.early_data = socket.create_connection(self.port_addr, timeout=5, source_address=("127.0.0.1", 0))
        self.reply("200 PORT command successful")

    def do_PASV(self, arg):
        lst = socket.socket()
        if args.data_rcvbuf:
            # Accepted connections inherit it; the window is agreed on at the connect.
            lst.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.data_rcvbuf)
        lst.bind(("0.0.0.0" if args.pasv_address != "127.0.0.1" else "127.0.0.1", 0))
        lst.listen(4)
        self.pasv_listener = lst
        self.port_addr = None
        self.data_since = time.monotonic()
        port = lst.getsockname()[1]
        a = args.pasv_address.split(".")
        self.reply("227 Entering Passive Mode (%s,%s,%s,%s,%d,%d)" % (a[0], a[1], a[2], a[3], port >> 8, port & 255))

    def open_data(self):
        early = getattr(self, "early_data", None)
        if early is not None:
            self.early_data = None
            return early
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
        if args.data_rcvbuf:
            data = socket.socket()
            data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.data_rcvbuf)
            data.settimeout(5)
            data.bind(("127.0.0.1", 0))
            data.connect(self.port_addr)
            return data
        return socket.create_connection(self.port_addr, timeout=5, source_address=("127.0.0.1", 0))

    def do_FEAT(self, arg):
        lines = ["211 Extensions supported:" if args.console_feat else "211-Features:"]
        if "SIZE" not in not_implemented:
            lines.append(" SIZE")
        if args.mlsd:
            lines.append(" MLST type*;size*;modify*;")
        lines.append("211 End." if args.console_feat else "211 End")
        self.reply("\n".join(lines))

    def do_SIZE(self, arg):
        size = self.files.get((tuple(self.cwd), arg))
        if args.tree:
            path = self.disk(arg)
            size = os.path.getsize(path) if os.path.isfile(path) else None
        if size is None:
            self.reply("550 No such file")
        else:
            self.reply("213 %d" % size)

    def do_DELE(self, arg):
        key = (tuple(self.cwd), arg)
        if args.tree:
            try:
                os.remove(self.disk(arg))
            except OSError:
                self.reply("550 No such file")
                return
            self.reply("250 DELE command successful")
            return
        if key not in self.files:
            self.reply("550 No such file")
            return
        del self.files[key]
        if args.root:
            try:
                os.remove(os.path.join(os.fsencode(args.root), os.path.basename(arg)))
            except OSError:
                pass
        self.reply("250 DELE command successful")

    def listing_lines(self, mlsd):
        here = tuple(self.cwd)
        out = []
        dirs, files = self.dirs, self.files
        if args.tree:
            dirs, files = set(), {}
            with os.scandir(self.disk()) as it:
                for e in it:
                    if e.is_dir(follow_symlinks=False):
                        dirs.add((here, e.name))
                    elif e.is_file(follow_symlinks=False):
                        files[(here, e.name)] = e.stat().st_size + (args.list_size_delta if e.stat().st_size else 0)
                    elif not mlsd and args.list_style == "dos":
                        pass  # MS-DOS listings know no links or devices
                    elif e.is_symlink():
                        target = os.readlink(e.path)
                        out.append(b"type=OS.unix=slink:" + target + b"; " + e.name if mlsd else
                                   b"lrwxrwxrwx 1 xbox xbox %d Jan 01 12:00 " % len(target) + e.name + b" -> " + target)
                    else:
                        out.append(b"type=OS.unix=fifo; " + e.name if mlsd else
                                   b"prw-r--r-- 1 xbox xbox 0 Jan 01 12:00 " + e.name)
        for (folder, name) in sorted(dirs):
            if folder != here or (args.hide_dot and name.startswith(b".")):
                continue
            if mlsd:
                out.append(b"type=dir;modify=20200101120000; " + name)
            elif args.list_style == "dos":
                out.append(b"01-01-20  12:00PM       <DIR>          " + name)
            else:
                out.append(b"drwxr-xr-x 1 xbox xbox 0 Jan 01 12:00 " + name)
        for (folder, name), size in sorted(files.items()):
            if folder != here or (args.hide_dot and name.startswith(b".")):
                continue
            if mlsd:
                out.append(b"type=file;size=%d;modify=20200101120000; " % size + name)
            elif args.list_style == "dos":
                out.append(b"01-01-20  12:00PM %20d " % size + name)
            else:
                out.append(b"-rw-r--r-- 1 xbox xbox %d Jan 01 12:00 " % size + name)
        if args.list_upper:
            # Only the name after the facts or columns: upper() of bytes folds ASCII alone.
            out = [line[:line.rindex(b" ") + 1] + line[line.rindex(b" ") + 1:].upper() for line in out]
        return b"".join(line + b"\r\n" for line in out)

    def send_listing(self, mlsd):
        if self.pasv_listener is None and self.port_addr is None:
            self.reply("425 Use PORT or PASV first")
            return
        burst = args.connect_at_port and getattr(self, "early_data", None) is not None
        if not burst:
            self.reply("150 Opening ASCII mode data connection for file list")
        data = self.open_data()
        if args.trickle_listing:
            self.trickle(data, mlsd)
            return
        listing = self.listing_lines(mlsd)
        if args.listing_bytes:
            line = (b"type=file;size=1;modify=20200101120000; " if mlsd
                    else b"-rw-r--r-- 1 xbox xbox 1 Jan 01 12:00 ") + b"p" * 40 + b"\r\n"
            listing += line * max(0, (args.listing_bytes - len(listing) + len(line) - 1) // len(line))
        try:
            data.sendall(listing)
        except OSError:
            log(b"-- listing cut by the client")
        if args.list_final:
            self.pasv_listener = self.port_addr = None
            self.reply(args.list_final)
            select.select([data], [], [], min(args.list_hold, remaining()))
            log(b"-- listing's data held after its final reply")
            data.close()
            return
        data.close()
        self.pasv_listener = self.port_addr = None
        if burst:
            log(b"-- listing sent with its 150 and 226 at once")
            self.conn.sendall(b"150 Opening ASCII mode data connection for file list\r\n226 Transfer complete\r\n")
        else:
            self.reply("226 Transfer complete")

    def trickle(self, data, mlsd):
        # Never ends by itself: the client has to give up, and says so by closing.
        n = 0
        try:
            while time.monotonic() < deadline:
                name = b"t%06d" % n
                line = (b"type=file;size=1;modify=20200101120000; " + name if mlsd
                        else b"-rw-r--r-- 1 xbox xbox 1 Jan 01 12:00 " + name)
                data.sendall(line + b"\r\n")
                n += 1
                ready, _, _ = select.select([data, self.conn], [], [], min(args.trickle_listing, remaining()))
                if ready:
                    break
        except OSError:
            pass
        log(b"-- trickled listing left after %d lines" % n)
        data.close()
        self.pasv_listener = self.port_addr = None

    def do_LIST(self, arg):
        self.send_listing(False)

    def do_MLSD(self, arg):
        if not args.mlsd:
            self.reply("502 Command not implemented")
        else:
            self.send_listing(True)

    def stall(self, data):
        # Hold the data connection unread until the client resets it (or sends a command).
        while time.monotonic() < deadline:
            ready, _, _ = select.select([data, self.conn], [], [], 0.1)
            if self.conn in ready:
                log(b"-- stalled STOR left by a command")
                data.close()
                return
            if data in ready:
                try:
                    if not data.recv(1, socket.MSG_PEEK):
                        break
                except OSError:
                    break
                time.sleep(0.05)
        log(b"-- data connection reset")
        data.close()
        self.reply("426 Connection closed; transfer aborted")

    def do_STOR(self, arg):
        global stors_done, dropped_once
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
        # The console makes the file as the transfer begins.
        self.files[(tuple(self.cwd), arg)] = 0
        disk_file = open(self.disk(arg), "wb") if args.tree else None
        drop_now = (args.drop_after_stors is not None and not dropped_once
                    and stors_done >= args.drop_after_stors)
        if args.close_after_150:
            log(b"-- control closed after 150")
            return False
        if args.no_data_connection and self.pasv_listener is None:
            return
        data = self.open_data()
        self.pasv_listener = self.port_addr = None
        if args.stall_stor:
            self.stall(data)
            return
        received = bytearray()
        data.settimeout(min(10.0, remaining()))
        early = None
        first = None  # when the first bytes came
        while True:
            want = 65536
            if args.read_rate:
                # A little at once, never ahead of the rate since the first bytes came.
                want = min(want, 16384)
                if first is not None:
                    due = len(received) / args.read_rate - (time.monotonic() - first)
                    if due > 0:
                        time.sleep(due)
            if args.short_read is not None:
                want = min(want, args.short_read - len(received))
                if want <= 0:
                    early = "short"
                    break
            try:
                chunk = data.recv(want)
            except ConnectionResetError:
                # The client cut the transfer: a console says so and stays at the command.
                log(b"-- data connection reset after %d bytes" % len(received))
                data.close()
                self.reply("426 Connection closed; transfer aborted")
                return
            if not chunk:
                break
            if first is None:
                first = time.monotonic()
            received += chunk
            if disk_file:
                disk_file.write(chunk)
            if drop_now:
                dropped_once = True
                disk_file and disk_file.close()
                log(b"-- dropped the links after %d STORs, %d bytes into the next" % (stors_done, len(received)))
                cut(data)
                cut(self.conn)
                return False
            if args.drop_mid_stor is not None and len(received) >= args.drop_mid_stor:
                log(b"-- dropped after %d bytes" % len(received))
                cut(data)
                cut(self.conn)
                return False
            if args.drop_data_mid_stor is not None and len(received) >= args.drop_data_mid_stor:
                early = "drop"
                break
        if early == "drop":
            log(b"-- data dropped after %d bytes" % len(received))
            cut(data)
        else:
            data.close()
        log(b"-- received %d bytes" % len(received))
        self.files[(tuple(self.cwd), arg)] = len(received)
        if disk_file:
            disk_file.close()
            disk_file = None
        elif args.root:
            with open(os.path.join(os.fsencode(args.root), os.path.basename(arg)), "wb") as f:
                f.write(received)
        if early != "drop":
            stors_done += 1
        if early == "drop":
            self.reply("426 Connection closed; transfer aborted")
        elif args.stor_final:
            self.reply("%d Transfer failed\n226 Closing data connection" % args.stor_final)
        else:
            self.reply("226 Transfer complete")

    def do_RETR(self, arg):
        if self.pasv_listener is None and self.port_addr is None:
            self.reply("425 Use PORT or PASV first")
            return
        path = self.disk(arg) if args.tree else None
        if path is None or not os.path.isfile(path):
            self.pasv_listener = self.port_addr = None
            self.reply("550 No such file")
            return
        with open(path, "rb") as f:
            content = f.read()
        self.reply("150 Opening BINARY mode data connection")
        data = self.open_data()
        self.pasv_listener = self.port_addr = None
        limit = None
        if args.retr_cut is not None and len(content) > args.retr_cut:
            limit = args.retr_cut
        if args.retr_short is not None and len(content) > args.retr_short:
            limit = args.retr_short
        try:
            out = content if limit is None else content[:limit]
            if args.retr_rate:
                start = time.monotonic()
                for at in range(0, len(out), 16384):
                    due = at / args.retr_rate - (time.monotonic() - start)
                    if due > 0:
                        time.sleep(min(due, remaining()))
                    data.sendall(out[at:at + 16384])
            else:
                data.sendall(out)
        except OSError:
            log(b"-- RETR cut by the client")
            data.close()
            self.reply("426 Connection closed; transfer aborted")
            return
        if limit is not None and args.retr_cut is not None:
            log(b"-- RETR reset after %d bytes" % limit)
            cut(data)
            self.reply("426 Connection closed; transfer aborted")
            return
        if limit is not None:
            log(b"-- RETR closed after %d bytes" % limit)
        if args.retr_final:
            self.reply(args.retr_final)
        if args.retr_hold:
            # Held until the client gives up on it: its close or reset ends the wait.
            select.select([data], [], [], min(args.retr_hold, remaining()))
            log(b"-- RETR data held")
        data.close()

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
