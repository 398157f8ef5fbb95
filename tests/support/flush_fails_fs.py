#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A tiny file system whose close() fails, for tests (needs root and /dev/fuse).

Speaks the kernel's FUSE protocol on /dev/fuse itself, so nothing but Python is needed:
    flush_fails_fs.py MOUNTPOINT [--time-limit SECONDS]
prints "MOUNTED" once the mount is up. Files can be created, written, renamed, listed and
removed; file data is not kept, only sizes. Every FLUSH (each close() of a file written
since it was opened) is answered EIO. Ends when unmounted, or after the time limit.
"""
import argparse
import ctypes
import errno
import os
import select
import struct
import sys
import time

ap = argparse.ArgumentParser()
ap.add_argument("mountpoint")
ap.add_argument("--time-limit", type=float, default=60.0)
args = ap.parse_args()

LOOKUP, FORGET, GETATTR, SETATTR = 1, 2, 3, 4
MKDIR, UNLINK, RMDIR, RENAME = 9, 10, 11, 12
OPEN, READ, WRITE, STATFS, RELEASE, FSYNC = 14, 15, 16, 17, 18, 20
FLUSH, INIT, OPENDIR, READDIR, RELEASEDIR = 25, 26, 27, 28, 29
CREATE, INTERRUPT, DESTROY, BATCH_FORGET = 35, 36, 38, 42

IN_HEADER = struct.Struct("<IIQQIIII")  # len opcode unique nodeid uid gid pid pad
OUT_HEADER = struct.Struct("<IiQ")

# nodeid -> [parent, name, is_dir, size]
nodes = {1: [1, b"", True, 0]}
next_id = [2]


def child(parent, name):
    for nid, n in nodes.items():
        if nid != 1 and n[0] == parent and n[1] == name:
            return nid
    return None


def attr(nid):
    _, _, is_dir, size = nodes[nid]
    mode = (0o40755 if is_dir else 0o100644)
    now = int(time.time())
    return struct.pack("<QQQQQQIIIIIIIIII", nid, size, (size + 511) // 512, now, now, now,
                       0, 0, 0, mode, 2 if is_dir else 1, 0, 0, 0, 4096, 0)


def entry(nid):
    return struct.pack("<QQQQII", nid, 0, 0, 0, 0, 0) + attr(nid)


def names(body, count):
    parts = body.split(b"\0")
    return parts[:count]


def new_node(parent, name, is_dir):
    nid = next_id[0]
    next_id[0] += 1
    nodes[nid] = [parent, name, is_dir, 0]
    return nid


def handle(opcode, nid, body):
    """Returns (error, payload); None for requests that take no reply."""
    if opcode in (FORGET, BATCH_FORGET, INTERRUPT):
        return None
    if opcode == INIT:
        major, minor = struct.unpack_from("<II", body)
        return 0, struct.pack("<IIIIHHIIHHI", 7, min(minor, 31), 0, 0, 16, 12, 65536, 1, 0, 0, 0) + b"\0" * 28
    if opcode == DESTROY:
        return 0, b""
    if nid not in nodes:
        return -errno.ENOENT, b""
    if opcode == LOOKUP:
        found = child(nid, names(body, 1)[0])
        return (0, entry(found)) if found else (-errno.ENOENT, b"")
    if opcode in (GETATTR, SETATTR):
        if opcode == SETATTR:
            valid = struct.unpack_from("<I", body)[0]
            if valid & (1 << 3):  # FATTR_SIZE
                nodes[nid][3] = struct.unpack_from("<Q", body, 16)[0]
        return 0, struct.pack("<QII", 0, 0, 0) + attr(nid)
    if opcode == MKDIR:
        name = names(body[8:], 1)[0]
        if child(nid, name):
            return -errno.EEXIST, b""
        return 0, entry(new_node(nid, name, True))
    if opcode == CREATE:
        name = names(body[16:], 1)[0]
        if child(nid, name):
            return -errno.EEXIST, b""
        return 0, entry(new_node(nid, name, False)) + struct.pack("<QII", 0, 0, 0)
    if opcode in (UNLINK, RMDIR):
        found = child(nid, names(body, 1)[0])
        if not found:
            return -errno.ENOENT, b""
        if opcode == RMDIR and any(n[0] == found for k, n in nodes.items() if k != found):
            return -errno.ENOTEMPTY, b""
        del nodes[found]
        return 0, b""
    if opcode == RENAME:
        newdir = struct.unpack_from("<Q", body)[0]
        old, new = names(body[8:], 2)
        found = child(nid, old)
        if not found:
            return -errno.ENOENT, b""
        target = child(newdir, new)
        if target:
            del nodes[target]
        nodes[found][0], nodes[found][1] = newdir, new
        return 0, b""
    if opcode in (OPEN, OPENDIR):
        return 0, struct.pack("<QII", 0, 0, 0)
    if opcode == WRITE:
        _, offset, size = struct.unpack_from("<QQI", body)
        nodes[nid][3] = max(nodes[nid][3], offset + size)
        return 0, struct.pack("<II", size, 0)
    if opcode == READ:
        _, offset, size = struct.unpack_from("<QQI", body)
        return 0, b"\0" * max(0, min(size, nodes[nid][3] - offset))
    if opcode == READDIR:
        _, offset, size = struct.unpack_from("<QQI", body)
        out = b""
        listing = [(k, n) for k, n in sorted(nodes.items()) if k != 1 and n[0] == nid]
        for index, (k, n) in enumerate(listing[offset:], start=offset + 1):
            rec = struct.pack("<QQII", k, index, len(n[1]), 4 if n[2] else 8) + n[1]
            rec += b"\0" * (-len(rec) % 8)
            if len(out) + len(rec) > size:
                break
            out += rec
        return 0, out
    if opcode == FLUSH:
        return -errno.EIO, b""
    if opcode in (RELEASE, RELEASEDIR, FSYNC):
        return 0, b""
    if opcode == STATFS:
        return 0, struct.pack("<QQQQQIIII", 1 << 20, 1 << 20, 1 << 20, 1000, 1000, 4096, 255, 4096, 0) + b"\0" * 24
    return -errno.ENOSYS, b""


def main():
    fd = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
    libc = ctypes.CDLL(None, use_errno=True)
    opts = b"fd=%d,rootmode=40000,user_id=0,group_id=0" % fd
    if libc.mount(b"flush-fails", os.fsencode(args.mountpoint), b"fuse", 6, opts) != 0:  # MS_NOSUID|MS_NODEV
        print("mount failed: " + os.strerror(ctypes.get_errno()), flush=True)
        return 1
    print("MOUNTED", flush=True)
    deadline = time.monotonic() + args.time_limit
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if not ready:
            continue
        try:
            req = os.read(fd, 1 << 20)
        except OSError as e:
            if e.errno == errno.ENODEV:  # unmounted
                return 0
            if e.errno in (errno.EINTR, errno.EAGAIN, errno.ENOENT):
                continue
            raise
        length, opcode, unique, nid = IN_HEADER.unpack_from(req)[:4]
        reply = handle(opcode, nid, req[IN_HEADER.size:length])
        if reply is None:
            continue
        err, payload = reply
        if err:
            payload = b""
        try:
            os.write(fd, OUT_HEADER.pack(OUT_HEADER.size + len(payload), err, unique) + payload)
        except OSError as e:
            if e.errno != errno.ENOENT:  # the request was interrupted meanwhile
                raise
        if opcode == DESTROY:
            return 0
    libc.umount2(os.fsencode(args.mountpoint), 2)  # MNT_DETACH: the time limit ran out
    return 0


sys.exit(main())
