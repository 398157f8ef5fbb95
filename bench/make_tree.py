#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Writes a benchmark tree of real (non-hole) data fast, and prints its figures.

  make_tree.py ROOT --files N --top T --sub S [--big MiB,MiB,...] [--seed K] [--max-mib M]

Folders: T top folders with S subfolders each. Files: N of 4 KiB..M MiB (8 by default; skewed towards
small ones, sizes not block-aligned), a few empty ones, and one file per --big size, spread
over the root and every folder. Content is slices of one random 16 MiB pattern at random
offsets: urandom for gigabytes would take longer than the runs it feeds.
Prints "files F folders D bytes B".
"""
import argparse
import os
import random

PATTERN = 16 << 20


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("root")
    ap.add_argument("--files", type=int, required=True)
    ap.add_argument("--top", type=int, required=True)
    ap.add_argument("--sub", type=int, required=True)
    ap.add_argument("--big", default="")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--max-mib", type=float, default=8.0, help="largest size of the skewed files")
    args = ap.parse_args()

    rnd = random.Random(args.seed)
    pattern = os.urandom(PATTERN)
    doubled = memoryview(pattern + pattern)  # any slice up to PATTERN long is contiguous

    folders = [args.root]
    for t in range(args.top):
        top = os.path.join(args.root, "dir_%02d" % t)
        folders.append(top)
        for s in range(args.sub):
            folders.append(os.path.join(top, "sub_%02d" % s))
    for f in folders:
        os.makedirs(f, exist_ok=True)

    span = args.max_mib * 1048576 / 4096
    sizes = [int(4096 * span ** (rnd.random() ** 2)) + rnd.randrange(4096) for _ in range(args.files)]
    sizes += [0] * 3
    sizes += [int(m) << 20 for m in args.big.split(",") if m]

    total = 0
    for i, size in enumerate(sizes):
        folder = folders[rnd.randrange(len(folders))]
        with open(os.path.join(folder, "file_%05d.bin" % i), "wb") as out:
            left = size
            while left:
                n = min(left, PATTERN)
                start = rnd.randrange(PATTERN)
                out.write(doubled[start:start + n])
                left -= n
        total += size
    print("files %d folders %d bytes %d" % (len(sizes), len(folders) - 1, total))


if __name__ == "__main__":
    main()
