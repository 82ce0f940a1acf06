#!/usr/bin/env python3
"""Writes the data files the file-system tests read from the root image,
and digests.h with their sizes and CRC-32s (zlib's), which the test
programs compare with what they read back:
  big        multi-block file (not a multiple of the 2048-byte block)
  odd        a small file of odd size
  empty      no bytes
  longname   content of the file with a Rock Ridge name of 200 bytes
  disk.img   a disk image for a file-backed memory disk
  disk.cmp   the same image in the compressed memory-disk format: chunk
             count and size (big-endian), a table of (offset, length)
             pairs, then each 64 KiB chunk as raw DEFLATE, or as itself
             when it does not shrink
"""
import os
import struct
import sys
import zlib

CHUNK = 65536
LONGNAME = "".join("abcdefghijklmnopqrstuvwxyz0123456789"[i % 36] for i in range(200))


def noise(seed, n):
    out = bytearray(n)
    x = seed & 0xffffffff
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0xffffffff
        out[i] = (x >> 16) & 0xff
    return bytes(out)


def text(n):
    line = b"the quick brown fox jumps over the lazy dog 0123456789\n"
    return (line * (n // len(line) + 1))[:n]


def compressed(image):
    chunks = [image[i:i + CHUNK] for i in range(0, len(image), CHUNK)]
    bodies = []
    for c in chunks:
        co = zlib.compressobj(9, zlib.DEFLATED, -15)
        d = co.compress(c) + co.flush()
        # Stored as itself when compression does not win: a length of a
        # whole chunk marks it, so a short one is padded.
        bodies.append(d if len(d) < len(c) else c + bytes(CHUNK - len(c)))
    head = struct.pack(">II", len(chunks), len(image))
    off = 8 + 8 * len(chunks)
    table = b""
    for b in bodies:
        table += struct.pack(">II", off, len(b))
        off += len(b)
    return head + table + b"".join(bodies)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    # A text chunk, a noise chunk that stays raw, and a short text tail.
    image = text(CHUNK) + noise(7, CHUNK) + text(18944)
    assert len(image) % 512 == 0
    files = {
        "big": noise(1, 300001),
        "odd": noise(2, 12347),
        "empty": b"",
        "longname": text(777),
        "disk.img": image,
        "disk.cmp": compressed(image),
    }
    for name, data in files.items():
        path = os.path.join(out, name)
        try:
            if open(path, "rb").read() == data:
                continue
        except OSError:
            pass
        with open(path, "wb") as f:
            f.write(data)
    lines = ["// Written by tests/system/mkfiles.py.", "#pragma once", ""]
    lines.append('#define LONGNAME "%s"' % LONGNAME)
    for name in ("big", "odd", "empty", "longname", "disk.img"):
        data = files[name]
        key = name.replace(".", "_").upper()
        lines.append("#define %s_SIZE %du" % (key, len(data)))
        lines.append("#define %s_CRC 0x%08xu" % (key, zlib.crc32(data) & 0xffffffff))
    text_h = "\n".join(lines) + "\n"
    hp = os.path.join(out, "digests.h")
    try:
        if open(hp).read() == text_h:
            return
    except OSError:
        pass
    with open(hp, "w") as f:
        f.write(text_h)


if __name__ == "__main__":
    main()
