#!/usr/bin/env python3
"""Writes the UFS fuzzer's seeds: small volumes makefs makes of one tree
(UFS1 and UFS2, a few block and fragment sizes, with and without soft
updates), each 128 KiB so the fuzzer can change any byte of them.

  ufs_seeds.py OUTDIR"""

import os
import struct
import subprocess
import sys
import tempfile

# version, block size, fragment size, soft updates
VOLUMES = [
    (1, 4096, 512, False),
    (2, 4096, 512, False),
    (1, 8192, 1024, True),
    (2, 8192, 2048, True),
]


def tree(top):
    """Files up to one indirect block, a directory chain, links short and
    long (a long one lives in a block), an empty file."""
    def put(rel, data):
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    put("small", bytes(range(256)) * 4)
    put("empty", b"")
    put("d/indirect", bytes((i * 7 + (i >> 9)) & 0xff for i in range(70000)))
    put("d/e/f/leaf", b"leaf\n" * 20)
    os.symlink("small", os.path.join(top, "short_link"))
    os.symlink("/" + "x" * 150, os.path.join(top, "d", "long_link"))


def soft_updates(img):
    """This makefs has no soft-updates option: the flag goes into the
    superblock at 8192, in the flag word (1312) when the old flag byte
    (211) says the flags have moved, else into that byte."""
    with open(img, "r+b") as f:
        f.seek(8192)
        sb = bytearray(f.read(1376))
        if sb[211] & 0x80:
            word = struct.unpack_from("<I", sb, 1312)[0]
            struct.pack_into("<I", sb, 1312, word | 0x2)
        else:
            sb[211] |= 0x2
        f.seek(8192)
        f.write(sb)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "t")
        tree(src)
        for v, b, f, su in VOLUMES:
            img = os.path.join(out, "ufs%d_%d_%d.img" % (v, b, f))
            subprocess.run(["makefs", "-t", "ffs", "-s", "128k", "-o",
                            "version=%d,bsize=%d,fsize=%d,density=8192" % (v, b, f),
                            img, src], check=True, stdout=subprocess.DEVNULL)
            if su:
                soft_updates(img)


if __name__ == "__main__":
    main()
