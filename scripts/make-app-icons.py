#!/usr/bin/env python3
"""Draws the front end's app icons (192 and 512 pixels, PNG) from the same
picture as the tray icon (make-icon.py), so the installed app looks like
the program. The PNG files are kept in htdocs/, which is served as it is;
run this again after a change to the picture.
Usage: make-app-icons.py [FOLDER] (default: htdocs beside this script)"""
import importlib.util
import struct
import sys
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
_found = importlib.util.spec_from_file_location("make_icon", HERE / "make-icon.py")
make_icon = importlib.util.module_from_spec(_found)
_found.loader.exec_module(make_icon)

# Samples per pixel along each axis: the large sizes get smooth edges.
SAMPLES = 4


def rgba(size, x, y):
    """One pixel as RGBA, averaged over SAMPLES x SAMPLES points of the drawing."""
    fine = size * SAMPLES
    total = [0, 0, 0, 0]
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            b, g, r, a = make_icon.pixel(fine, x * SAMPLES + sx, y * SAMPLES + sy)
            total[0] += r * a
            total[1] += g * a
            total[2] += b * a
            total[3] += a
    alpha = total[3]
    if alpha == 0:
        return bytes(4)
    return bytes((total[0] // alpha, total[1] // alpha, total[2] // alpha, alpha // (SAMPLES * SAMPLES)))


def png(size):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + b"".join(rgba(size, x, y) for x in range(size)) for y in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def main():
    folder = Path(sys.argv[1]) if len(sys.argv) > 1 else HERE.parent / "htdocs"
    for size in (192, 512):
        (folder / ("app-icon-%d.png" % size)).write_bytes(png(size))


if __name__ == "__main__":
    main()
