#!/usr/bin/env python3
"""Packs square 32-bit PNG images into one Windows .ico file (PNG-compressed
entries, which Windows reads since Vista and NSIS takes for installer icons).
Usage: make_ico.py OUT.ico IMAGE.png...
"""

import struct
import sys


def png_size(data, name):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise SystemExit(f"{name}: not a PNG image")
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    if width != height or not 1 <= width <= 256:
        raise SystemExit(f"{name}: {width}x{height}, an icon image is square and at most 256 px")
    if (depth, colour) != (8, 6):
        raise SystemExit(f"{name}: not 8-bit RGBA")
    return width


def main(out, images):
    entries = []
    for name in images:
        with open(name, "rb") as f:
            data = f.read()
        entries.append((png_size(data, name), data))
    entries.sort(key=lambda e: e[0])
    header = struct.pack("<HHH", 0, 1, len(entries))
    offset = len(header) + 16 * len(entries)
    directory, payload = b"", b""
    for size, data in entries:
        # 0 stands for 256 in the one-byte width and height.
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        payload += data
    with open(out, "wb") as f:
        f.write(header + directory + payload)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    main(sys.argv[1], sys.argv[2:])
