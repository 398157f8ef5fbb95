#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Reads a CSO set the way the console's loaders do and writes the plain image.

An independent check of the CSO that zivu writes: python-lz4's frame decoder (the
library the console's compressor uses) decodes each block, given back the frame header
and end mark the format strips. Usage: cso_reader.py OUT PART1 [PART2 ...]
"""
import struct
import sys

import lz4.frame


def frame_header():
    ctx = lz4.frame.create_compression_context()
    return lz4.frame.compress_begin(ctx, block_linked=False, content_checksum=False,
                                    block_checksum=False, source_size=False)


def main(out_path, parts):
    data = [open(p, 'rb').read() for p in parts]
    for i, d in enumerate(data):
        if len(d) % 0x400 != 0:
            sys.exit('%s: %d bytes, not a multiple of 0x400' % (parts[i], len(d)))
    magic, header_size, total, block_size, version, align = struct.unpack('<4sIQIBBxx', data[0][:24])
    if magic != b'CISO' or header_size != 24 or block_size != 2048 or version != 2:
        sys.exit('not a CSO header')
    if total % 2048 != 0:
        sys.exit('total bytes %d is not whole sectors' % total)
    blocks = total // 2048
    index = struct.unpack('<%dI' % (blocks + 1), data[0][24:24 + 4 * (blocks + 1)])
    head = frame_header()
    part, last = 0, -1
    out = bytearray()
    for k in range(blocks):
        pos = (index[k] & 0x7FFFFFFF) << align
        if pos < last:
            part += 1
        last = pos
        d = data[part]
        if index[k] & 0x80000000:
            size = struct.unpack('<I', d[pos:pos + 4])[0] & 0x7FFFFFFF
            sector = lz4.frame.decompress(head + d[pos:pos + 4 + size] + b'\0\0\0\0')
        else:
            sector = d[pos:pos + 2048]
        if len(sector) != 2048:
            sys.exit('block %d gives %d bytes' % (k, len(sector)))
        out += sector
    if part != len(data) - 1:
        sys.exit('%d parts used of %d' % (part + 1, len(data)))
    open(out_path, 'wb').write(out)


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2:])
