#!/usr/bin/env python3
"""Writes a compressed memory-disk image made with Python's zlib (raw
DEFLATE, wbits -15) and its source bytes as C++ arrays: four chunks, the
second stored as it is, the last one short; chunk data in the file in
reverse order."""
import struct
import sys
import zlib

CHUNK = 65536


def source():
    out = bytearray()
    x = 12345
    words = [b"geom ", b"slice ", b"memory ", b"disk ", b"chunk ", b"\x00" * 40]
    while len(out) < 3 * CHUNK + 4000:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        if x & 0x300:
            out += words[x % len(words)]
        else:
            out += bytes([(x >> 8) & 0xFF])
    return bytes(out[:3 * CHUNK + 4000])


def image(src):
    chunks = [src[i:i + CHUNK] for i in range(0, len(src), CHUNK)]
    n = len(chunks)
    stored = []
    for i, c in enumerate(chunks):
        if i == 1:
            stored.append(bytes(c))   # kept as it is: size exactly 65536
        else:
            co = zlib.compressobj(9, zlib.DEFLATED, -15)
            d = co.compress(c) + co.flush()
            assert len(d) != CHUNK
            stored.append(d)
    pos = 8 + 8 * n
    offs = [0] * n
    body = b""
    for i in reversed(range(n)):
        offs[i] = pos + len(body)
        body += stored[i]
    head = struct.pack(">II", n, len(src))
    for i in range(n):
        head += struct.pack(">iI", offs[i], len(stored[i]))
    return head + body


def carray(name, data):
    lines = ["extern const unsigned char %s[] = {" % name]
    for i in range(0, len(data), 24):
        lines.append(",".join(str(b) for b in data[i:i + 24]) + ",")
    lines.append("};")
    lines.append("extern const unsigned %s_len = %d;" % (name, len(data)))
    return "\n".join(lines)


def main():
    out = sys.argv[sys.argv.index("--out") + 1]
    src = source()
    with open(out, "w") as f:
        f.write("// Written by tests/host/mkcmpimg.py.\n")
        f.write(carray("cmpimg_source", src) + "\n")
        f.write(carray("cmpimg_image", image(src)) + "\n")


if __name__ == "__main__":
    main()
