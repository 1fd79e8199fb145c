#!/usr/bin/env python3
"""Writes a square 32-bit icon file (.ico with one BMP image) of the given size:
a rounded blue disc with a white "V", the product's mark.
usage: make_icon.py SIZE OUT"""
import argparse
import struct


def pixel(x, y, n):
    c = (n - 1) / 2.0
    r = n / 2.0
    d = ((x - c) ** 2 + (y - c) ** 2) ** 0.5
    if d > r:
        return (0, 0, 0, 0)
    # the V: two strokes meeting at the bottom centre (y grows downwards)
    t = y / float(n)
    if 0.2 < t < 0.8:
        half = (0.8 - t) / 0.6 * 0.3 * n
        w = max(1.0, n / 10.0)
        if abs(abs(x - c) - half) < w:
            return (255, 255, 255, 255)
    return (0xd0, 0x60, 0x20, 255)  # BGRA: a blue


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("size", type=int)
    ap.add_argument("out")
    a = ap.parse_args()
    n = a.size
    rows = []
    for y in range(n - 1, -1, -1):  # bottom-up
        rows.append(b"".join(struct.pack("BBBB", *pixel(x, y, n)) for x in range(n)))
    xor = b"".join(rows)
    mask_row = ((n + 31) // 32) * 4
    andmask = b"\0" * (mask_row * n)
    bih = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, len(xor) + len(andmask), 0, 0, 0, 0)
    image = bih + xor + andmask
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(image), 6 + 16)
    with open(a.out, "wb") as f:
        f.write(header + entry + image)


main()
