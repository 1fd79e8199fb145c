#!/usr/bin/env python3
"""Writes the pictures of the installer's windows into OUT_DIR:
  vimo.ico     the application icon (16, 32 and 48 pixels, 32-bit)
  logo.bmp     the product logo, 480x210, 8-bit palette
  spinner.bmp  blue dots in a ring, 80x80 (component row in progress)
  cross.bmp    an orange cross, 100x100 (component row failed)
  check.bmp    a green check mark, 100x100 (component row done)
usage: make_ui_images.py OUT_DIR"""
import argparse
import math
import os
import struct
import sys

WHITE = (255, 255, 255)
BLUE = (0x20, 0x60, 0xd0)


def bmp_pal(path, n_w, n_h, palette, index, bits=4):
    """A bottom-up palette BMP of 4 or 8 bits per pixel; index(x, y) gives
    the palette entry, y grows downwards. The pictures have few colours, and
    4 bits keep the program small."""
    assert len(palette) <= 1 << bits
    stride = ((n_w * bits + 31) // 32) * 4
    rows = []
    for y in range(n_h - 1, -1, -1):
        idx = [index(x, y) for x in range(n_w)]
        if bits == 4:
            idx += [0] * (len(idx) % 2)
            row = bytes(idx[i] << 4 | idx[i + 1] for i in range(0, len(idx), 2))
        else:
            row = bytes(idx)
        rows.append(row + b"\0" * (stride - len(row)))
    data = b"".join(rows)
    pal = b"".join(struct.pack("BBBB", b, g, r, 0) for (r, g, b) in palette)
    pal += b"\0" * (4 * (1 << bits) - len(pal))
    off = 14 + 40 + len(pal)
    bih = struct.pack("<IiiHHIIiiII", 40, n_w, n_h, 1, bits, 0, len(data), 2835, 2835,
                      1 << bits, 0)
    bfh = struct.pack("<2sIHHI", b"BM", off + len(data), 0, 0, off)
    with open(path, "wb") as f:
        f.write(bfh + bih + pal + data)


def mix(a, b, t):
    return tuple(int(round(x + (y - x) * t)) for x, y in zip(a, b))


def near_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / float(dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def v_mark(x, y, n):
    """True on the white "V" of the product mark in an n-sized square."""
    c = (n - 1) / 2.0
    t = y / float(n)
    if 0.2 < t < 0.8:
        half = (0.8 - t) / 0.6 * 0.3 * n
        return abs(abs(x - c) - half) < max(1.0, n / 10.0)
    return False


def logo(path):
    # Shades from white to the product blue (the disc uses 9 to 15), with
    # entry 1, a shade the disc never uses, black for the letters.
    palette = [mix(WHITE, BLUE, i / 15.0) for i in range(16)]
    palette[1] = (0x26, 0x26, 0x26)
    w, h = 480, 210
    cx, cy, r = 105, 105, 90
    # "vimo" drawn with strokes, each a segment in logo coordinates
    strokes = [
        (220, 70, 250, 140), (250, 140, 280, 70),              # v
        (305, 95, 305, 140), (305, 72, 305, 76),               # i
        (330, 95, 330, 140), (330, 100, 355, 95), (355, 95, 360, 140),
        (360, 100, 385, 95), (385, 95, 390, 140),              # m
    ]

    def index(x, y):
        d = math.hypot(x - cx, y - cy)
        if d <= r:
            if v_mark(x - (cx - r), y - (cy - r), 2 * r):
                return 0
            return 15 - min(6, int((d / r) * 6))
        for s in strokes:
            if near_segment(x, y, *s) < 6:
                return 1
        # the "o" of vimo
        if abs(math.hypot(x - 432, y - 118) - 20) < 6:
            return 1
        return 0

    bmp_pal(path, w, h, palette, index)


def spinner(path):
    n = 80
    dots = 8

    # White, then the dots from light to the product blue.
    palette = [WHITE] + [mix(WHITE, BLUE, 0.3 + 0.7 * i / float(dots - 1)) for i in range(dots)]

    def index(x, y):
        for i in range(dots):
            a = 2 * math.pi * i / dots
            dx, dy = 40 + 28 * math.cos(a), 40 + 28 * math.sin(a)
            rad = 4 + 5 * i / float(dots - 1)
            if math.hypot(x - dx, y - dy) <= rad:
                return 1 + i
        return 0

    bmp_pal(path, n, n, palette, index)


def cross(path):
    orange = (0xf0, 0x80, 0x10)

    def index(x, y):
        return int(near_segment(x, y, 20, 20, 80, 80) < 10 or near_segment(x, y, 80, 20, 20, 80) < 10)

    bmp_pal(path, 100, 100, [WHITE, orange], index)


def check(path):
    green = (0x20, 0xa0, 0x40)

    def index(x, y):
        return int(near_segment(x, y, 15, 55, 40, 80) < 10 or near_segment(x, y, 40, 80, 88, 22) < 10)

    bmp_pal(path, 100, 100, [WHITE, green], index)


def icon(path, sizes):
    images = []
    for n in sizes:
        c, r = (n - 1) / 2.0, n / 2.0
        rows = []
        for y in range(n - 1, -1, -1):
            row = b""
            for x in range(n):
                if math.hypot(x - c, y - c) > r:
                    row += b"\0\0\0\0"
                elif v_mark(x, y, n):
                    row += b"\xff\xff\xff\xff"
                else:
                    row += struct.pack("BBBB", BLUE[2], BLUE[1], BLUE[0], 255)
            rows.append(row)
        xor = b"".join(rows)
        andmask = b"\0" * (((n + 31) // 32) * 4 * n)
        bih = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, len(xor) + len(andmask), 0, 0, 0, 0)
        images.append((n, bih + xor + andmask))
    out = struct.pack("<HHH", 0, 1, len(images))
    off = 6 + 16 * len(images)
    for n, img in images:
        out += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(img), off)
        off += len(img)
    with open(path, "wb") as f:
        f.write(out + b"".join(img for _, img in images))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("out_dir")
    out = ap.parse_args().out_dir
    os.makedirs(out, exist_ok=True)
    icon(os.path.join(out, "vimo.ico"), (16, 32, 48))
    logo(os.path.join(out, "logo.bmp"))
    spinner(os.path.join(out, "spinner.bmp"))
    cross(os.path.join(out, "cross.bmp"))
    check(os.path.join(out, "check.bmp"))


main()
