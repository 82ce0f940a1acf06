#!/usr/bin/env python3
"""The "da" disk of the program dadisk, handed to the kernel as a
"da_image" module: a UFS1 volume made by makefs in its first 2 MiB (the
files below), then 2 MiB of a pattern the program computes itself
(byte at image offset o is (o * 7 + (o >> 9)) & 0xff)."""

import os
import shutil
import subprocess
import tempfile

FS_BYTES = 2 * 1024 * 1024
IMAGE_BYTES = 4 * 1024 * 1024
HELLO = b"da0 carries a UFS1 volume made on the host\n"
BIG_LEN = 150000


def big_bytes():
    return bytes(((i * 13) + (i >> 8)) & 0xff for i in range(BIG_LEN))


def pattern(off, n):
    return bytes(((o * 7) + (o >> 9)) & 0xff for o in range(off, off + n))


def image(work):
    """Makes the image in work and returns its file name there."""
    out = os.path.join(work, "da.img")
    tree = tempfile.mkdtemp(prefix="datree", dir=work)
    try:
        with open(os.path.join(tree, "hello.txt"), "wb") as f:
            f.write(HELLO)
        with open(os.path.join(tree, "big.bin"), "wb") as f:
            f.write(big_bytes())
        fs = out + ".fs"
        subprocess.run(["makefs", "-t", "ffs", "-o", "version=1", "-s", str(FS_BYTES), fs, tree],
                       check=True, stdout=subprocess.DEVNULL)
        with open(fs, "rb") as f:
            data = f.read()
        os.unlink(fs)
    finally:
        shutil.rmtree(tree)
    assert len(data) == FS_BYTES, len(data)
    with open(out, "wb") as f:
        f.write(data + pattern(FS_BYTES, IMAGE_BYTES - FS_BYTES))
    return os.path.basename(out)
