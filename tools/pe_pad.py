#!/usr/bin/env python3
"""pe_pad.py FILE.exe: pads a PE file with zero bytes to a multiple of 8 (the
alignment of an Authenticode signature, which is appended to the file) and
sets the header's checksum to match, so that signing the file only appends
to it and taking the signature away gives back these bytes exactly."""
import argparse
import array
import struct
import sys


def checksum(data, field):
    words = array.array('H')
    words.frombytes(data + b'\0' * (len(data) % 2))
    if sys.byteorder != 'little':
        words.byteswap()
    s = sum(words) - words[field // 2] - words[field // 2 + 1]
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return (s + len(data)) & 0xffffffff


def main(path):
    with open(path, 'rb') as f:
        data = bytearray(f.read())
    if data[:2] != b'MZ':
        sys.exit('%s: not a PE file' % path)
    pe = struct.unpack_from('<I', data, 0x3c)[0]
    if data[pe:pe + 4] != b'PE\0\0':
        sys.exit('%s: not a PE file' % path)
    field = pe + 4 + 20 + 64  # CheckSum in the optional header
    data += b'\0' * (-len(data) % 8)
    struct.pack_into('<I', data, field, checksum(bytes(data), field))
    with open(path, 'wb') as f:
        f.write(data)


if __name__ == '__main__':
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument('exe')
    main(ap.parse_args().exe)
