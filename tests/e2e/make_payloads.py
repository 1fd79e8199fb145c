#!/usr/bin/env python3
"""make_payloads.py OUT_DIR [NAME...]: payload archives for the end-to-end
suites, written header by header so that no tar program tidies their names:
hostile and damaged ones, each starting with a sound member (first.txt) that
must not be written either, and a sound one of small files. Prints the names
written (all, or the NAMEs given)."""
import os
import sys


def member(name, data=b"x\n", type_=b"0", link=b""):
    if isinstance(name, str):
        name = name.encode()
    h = bytearray(512)
    h[0:len(name)] = name[:100]
    h[100:108] = b"0000644\0"
    h[124:136] = b"%011o\0" % len(data)
    h[136:148] = b"%011o\0" % 1500000000
    h[156:157] = type_
    h[157:157 + len(link)] = link
    h[257:265] = b"ustar  \0"
    h[148:156] = b" " * 8
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h) + data + b"\0" * (-len(data) % 512)


END = b"\0" * 1024
FIRST = member("first.txt", b"first\n")

PAYLOADS = {
    # names that leave the target
    "climbing": FIRST + member("../../../x.txt") + END,
    "absolute": FIRST + member("/x.txt") + END,
    "drive": FIRST + member("C:/x.txt") + END,
    "drive_relative": FIRST + member("C:x.txt") + END,
    "backslash": FIRST + member("..\\..\\..\\x.txt") + END,
    "symlink": FIRST + member("ln", b"", b"2", b"../../..") + member("ln/x.txt") + END,
    "long_name": FIRST + member("././@LongLink", b"../../../x.txt\0", b"L") +
        member("x.txt") + END,
}
# damaged archives
sound = FIRST + member("second.txt", b"s" * 1500) + END
bad_sum = bytearray(sound)
bad_sum[512 + 512 + 148] ^= 1
too_big = bytearray(sound)
too_big[1024 + 124:1024 + 136] = b"%011o\0" % (1 << 24)
too_big[1024 + 148:1024 + 156] = b" " * 8
too_big[1024 + 148:1024 + 156] = b"%06o\0 " % sum(too_big[1024:1536])
PAYLOADS.update({
    # sound: small members that stay in the stream's buffer until it closes
    "small_files": FIRST + b"".join(member("s%d.txt" % i, b"s" * 3000)
                                    for i in range(8)) + END,
    "truncated": sound[:1024 + 512 + 700],
    "bad_checksum": bytes(bad_sum),
    "member_too_big": bytes(too_big),
})

out = sys.argv[1]
wanted = sys.argv[2:] or [n for n in PAYLOADS if n != "small_files"]
os.makedirs(out, exist_ok=True)
for name in wanted:
    data = PAYLOADS[name]
    with open(os.path.join(out, name + ".tar"), "wb") as f:
        f.write(data)
print(" ".join(wanted))
