#!/usr/bin/env python3
"""Prints the records of an enciphered report file.

usage: tools/perr_decode.py PASSPHRASE FILE...

PASSPHRASE is the build's report-file pass phrase (VIMO_PERR_PASSPHRASE,
16 hex digits). Each record is: the magic E5321F92 (little-endian), a 16-byte
nonce, the text length and its Adler-32 (big-endian), then the text under
RC4 with the key EVP_BytesToKey(rc4, md5, no salt, pass phrase, 100 rounds)
XORed with the nonce. The checksum is Adler-32 started from 0. Prints each record's text; a record whose checksum does
not match is reported and the exit code is 1.
"""
import argparse
import hashlib
import struct
import sys
import zlib

MAGIC = 0xE5321F92
HEADER = 28


def base_key(passphrase):
    data = bytes.fromhex(passphrase)
    d = hashlib.md5(data).digest()
    for _ in range(99):
        d = hashlib.md5(d).digest()
    return d  # RC4 takes 16 bytes: one MD5 block


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 255
        s[i], s[j] = s[j], s[i]
    out = bytearray()
    i = j = 0
    for c in data:
        i = (i + 1) & 255
        j = (j + s[i]) & 255
        s[i], s[j] = s[j], s[i]
        out.append(c ^ s[(s[i] + s[j]) & 255])
    return bytes(out)


def records(blob, key):
    pos = 0
    while pos + HEADER <= len(blob):
        magic, = struct.unpack_from('<I', blob, pos)
        if magic != MAGIC:
            raise ValueError('no record at offset %d' % pos)
        nonce = blob[pos + 4:pos + 20]
        length, adler = struct.unpack_from('>II', blob, pos + 20)
        body = blob[pos + HEADER:pos + HEADER + length]
        if len(body) < length:
            raise ValueError('record at offset %d is cut short' % pos)
        text = rc4(bytes(k ^ n for k, n in zip(key, nonce)), body)
        yield text, (zlib.adler32(text, 0) & 0xffffffff) == adler
        pos += HEADER + length
    if pos != len(blob):
        raise ValueError('%d stray bytes at the end' % (len(blob) - pos))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('passphrase')
    ap.add_argument('report', nargs='+')
    a = ap.parse_args(argv[1:])
    key = base_key(a.passphrase)
    bad = 0
    for path in a.report:
        with open(path, 'rb') as f:
            blob = f.read()
        try:
            for text, ok in records(blob, key):
                if not ok:
                    bad += 1
                    print('%s: checksum mismatch (wrong pass phrase?)' % path, file=sys.stderr)
                sys.stdout.write(text.decode('utf-8', 'replace'))
                if not text.endswith(b'\n'):
                    sys.stdout.write('\n')
        except ValueError as e:
            print('%s: %s' % (path, e), file=sys.stderr)
            bad += 1
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
