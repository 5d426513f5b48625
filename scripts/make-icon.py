#!/usr/bin/env python3
"""Draws the program's icon (16, 32 and 48 pixels as 32-bit bitmaps with alpha,
256 as PNG, as Explorer's large views want) into an .ico file, or with
--welcome the installer's page picture.

The picture is a rounded blue tile with a white relay arrow; drawn here so the
repository keeps no binary image.
Usage: make-icon.py OUTPUT.ico | make-icon.py --welcome OUTPUT.bmp
"""
import struct
import sys
import zlib


def pixel(size, x, y):
    """BGRA of one pixel of the drawing, in a 0..1 square."""
    u = (x + 0.5) / size
    v = (y + 0.5) / size
    # Rounded tile: outside the corner arcs is transparent.
    r = 0.18
    cx = min(max(u, r), 1 - r)
    cy = min(max(v, r), 1 - r)
    if (u - cx) ** 2 + (v - cy) ** 2 > r * r:
        return (0, 0, 0, 0)
    # Arrow: a shaft across the middle and a head pointing right.
    shaft = 0.22 <= u <= 0.6 and 0.42 <= v <= 0.58
    head = 0.55 <= u <= 0.82 and abs(v - 0.5) <= (0.82 - u) * 1.1
    if shaft or head:
        return (255, 255, 255, 255)
    return (0xC0, 0x6A, 0x1E, 255)  # blue, stored as BGR


def bitmap(size):
    """BITMAPINFOHEADER, bottom-up BGRA rows and the AND mask."""
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for y in range(size - 1, -1, -1):
        rows.append(b''.join(bytes(pixel(size, x, y)) for x in range(size)))
    mask_row = ((size + 31) // 32) * 4
    mask = bytes(mask_row * size)  # alpha decides; the mask shows all
    return header + b''.join(rows) + mask


# Samples per pixel along each axis: the large sizes get smooth edges.
SAMPLES = 4


def rgba(size, x, y):
    """One pixel as RGBA, averaged over SAMPLES x SAMPLES points of the drawing."""
    fine = size * SAMPLES
    total = [0, 0, 0, 0]
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            b, g, r, a = pixel(fine, x * SAMPLES + sx, y * SAMPLES + sy)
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


def welcome_bitmap(width=164, height=314, picture=112):
    """The installer's welcome and finish page picture (a bottom-up 24-bit
    BMP): the icon on a pale tile of the icon's blue."""
    left = (width - picture) // 2
    top = 70
    rows = []
    for y in range(height - 1, -1, -1):
        row = bytearray()
        for x in range(width):
            shade = 0.94 - 0.10 * y / height
            back = (int(0xC0 + (255 - 0xC0) * shade), int(0x6A + (255 - 0x6A) * shade),
                    int(0x1E + (255 - 0x1E) * shade))
            if left <= x < left + picture and top <= y < top + picture:
                r, g, b, a = rgba(picture, x - left, y - top)
                pixel_bgr = (b, g, r)
                back = tuple((p * a + q * (255 - a)) // 255 for p, q in zip(pixel_bgr, back))
            row += bytes(back)
        row += bytes((-len(row)) % 4)
        rows.append(bytes(row))
    data = b''.join(rows)
    header = struct.pack('<IiiHHIIiiII', 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    return b'BM' + struct.pack('<IHHI', 14 + len(header) + len(data), 0, 0, 14 + len(header)) + header + data


def main():
    if len(sys.argv) == 3 and sys.argv[1] == '--welcome':
        with open(sys.argv[2], 'wb') as handle:
            handle.write(welcome_bitmap())
        return
    sizes = [16, 32, 48, 256]
    images = [bitmap(16), bitmap(32), bitmap(48), png(256)]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(sizes, images):
        # 256 is written as 0 in the directory's one-byte size fields.
        out += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    out += b''.join(images)
    with open(sys.argv[1], 'wb') as handle:
        handle.write(out)


if __name__ == '__main__':
    main()
