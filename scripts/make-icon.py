#!/usr/bin/env python3
"""Draws the program's icon and writes it as a Windows icon file of six PNG images
(16, 32, 48, 64, 128 and 256 pixels, 32 bits per pixel): a rounded teal square with a white Z.

    python3 scripts/make-icon.py client/frontend/icon/zarvane.ico
"""
import struct
import sys
import zlib

SIZES = (16, 32, 48, 64, 128, 256)
SAMPLES = 4  # per axis, for smooth edges


def inside_rounded_square(x, y, r):
    # x, y in [0, 1); corner radius r
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_z(x, y):
    top = 0.24 <= y <= 0.36 and 0.26 <= x <= 0.74
    bottom = 0.64 <= y <= 0.76 and 0.26 <= x <= 0.74
    # the diagonal from the top bar's right end to the bottom bar's left end
    if 0.24 <= y <= 0.76:
        t = (y - 0.24) / 0.52
        centre = 0.665 - t * 0.33
        diag = abs(x - centre) <= 0.08
    else:
        diag = False
    return top or bottom or diag


def pixel(px, py, size):
    bg = z = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = (px + (sx + 0.5) / SAMPLES) / size
            y = (py + (sy + 0.5) / SAMPLES) / size
            if inside_rounded_square(x, y, 0.2):
                bg += 1
                if inside_z(x, y):
                    z += 1
    n = SAMPLES * SAMPLES
    if bg == 0:
        return (0, 0, 0, 0)
    # teal, lighter at the top
    y = (py + 0.5) / size
    teal = (int(20 + 30 * (1 - y)), int(128 + 40 * (1 - y)), int(140 + 30 * (1 - y)))
    w = z / bg
    rgb = tuple(int(c * (1 - w) + 255 * w) for c in teal)
    return rgb + (int(255 * bg / n),)


def png(size):
    rows = b""
    for py in range(size):
        rows += b"\x00" + b"".join(bytes(pixel(px, py, size)) for px in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    head = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def main(out):
    images = [png(s) for s in SIZES]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for s, data in zip(SIZES, images):
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(out, "wb") as f:
        f.write(header + entries + b"".join(images))


if __name__ == "__main__":
    main(sys.argv[1])
