#!/usr/bin/env python3
"""Converts an uncompressed 24-bit BMP (as the Windows suite writes its
screenshots) to PNG, with the standard library only.

    bmp_to_png.py IN.bmp OUT.png
"""
import struct
import sys
import zlib


def main() -> None:
    source, target = sys.argv[1:]
    data = open(source, "rb").read()
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height, _, bits = struct.unpack_from("<iiHH", data, 18)
    if bits != 24:
        raise SystemExit(f"{source}: {bits}-bit BMP, expected 24")
    row = (width * 3 + 3) // 4 * 4
    bottom_up = height > 0
    height = abs(height)
    raw = bytearray()
    for y in range(height):
        start = offset + (height - 1 - y if bottom_up else y) * row
        line = data[start:start + width * 3]
        raw.append(0)  # no filter
        for x in range(0, len(line), 3):
            blue, green, red = line[x:x + 3]
            raw += bytes((red, green, blue))

    def chunk(kind: bytes, body: bytes) -> bytes:
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
    open(target, "wb").write(png)


if __name__ == "__main__":
    main()
