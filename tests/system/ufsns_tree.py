"""The name-space workload's two trees: the one makefs starts from and the
one the program ufsns must leave after its creates, appends, renames,
links, symbolic links, nodes, removals, attribute changes and
truncation. Typed here from what the workload does, apart from the C
program that does it; the host reads the written volume back and
compares (ufsns_check.py)."""

import os
import random

STAMP = 1577836800  # 2020-01-01
MTIME = 1609459200  # 2021-01-01, what utimes sets on "over"
LONG_TARGET = "L" * 200


def noise(seed, n):
    return random.Random(seed).randbytes(n)


def lcg(seed, n):
    """The bytes the program writes (the same generator in C)."""
    out = bytearray(n)
    x = seed
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0xffffffff
        out[i] = (x >> 16) & 0xff
    return bytes(out)


def base_tree(top):
    """The source tree of the makefs image: files 0644, directories 0755."""
    files = {
        "keep": noise(21, 1000),
        "victim": noise(22, 500),
        "over": noise(23, 200),
        "olddir/a": noise(24, 100),
        "trunc": noise(25, 300000),
        "full/x": noise(26, 10),
    }
    for d in ("olddir/sub", "dir2", "emptydir", "full"):
        os.makedirs(os.path.join(top, d), exist_ok=True)
    for rel, data in files.items():
        p = os.path.join(top, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
    for root, dirs, names in os.walk(top):
        for n in dirs:
            os.chmod(os.path.join(root, n), 0o755)
        for n in names:
            os.chmod(os.path.join(root, n), 0o644)
    for root, dirs, names in os.walk(top):
        for n in dirs + names:
            os.utime(os.path.join(root, n), (STAMP, STAMP))
    os.chmod(top, 0o755)


def expected():
    """path -> (kind, mode, uid, gid, nlink, bytes or link target, mtime or
    None); kind is one of file, dir, link, fifo, chr. The root is ""."""
    moved = lcg(201, 3000) + lcg(202, 2000)
    f = lcg(203, 100)
    tree = {
        "": ("dir", 0o755, 0, 0, 7, None, None),
        "over": ("file", 0o644, 0, 0, 1, noise(21, 1000), MTIME),
        "trunc": ("file", 0o644, 0, 0, 1, noise(25, 300000)[:5000], None),
        "dir2": ("dir", 0o755, 0, 0, 3, None, None),
        "dir2/olddir2": ("dir", 0o755, 0, 0, 2, None, None),
        "dir2/olddir2/b": ("file", 0o644, 0, 0, 1, noise(24, 100), None),
        "emptydir": ("dir", 0o755, 0, 0, 2, None, None),
        "full": ("dir", 0o755, 0, 0, 2, None, None),
        "full/x": ("file", 0o644, 0, 0, 1, noise(26, 10), None),
        "d1": ("dir", 0o755, 0, 0, 2, None, None),
        "d1/moved": ("file", 0o640, 1001, 20, 1, moved, None),
        "d1/f": ("file", 0o604, 0, 0, 2, f, None),
        "hard": ("file", 0o604, 0, 0, 2, f, None),
        "short": ("link", 0o755, 0, 0, 1, "d1/f", None),
        "long": ("link", 0o755, 0, 0, 1, LONG_TARGET, None),
        "fifo": ("fifo", 0o644, 0, 0, 1, None, None),
        "chr": ("chr", 0o600, 0, 0, 1, None, None),
        "big": ("dir", 0o755, 0, 0, 2, None, None),
        "sparse": ("file", 0o644, 0, 0, 1, lcg(204, 10) + bytes((200 << 10) + 7 - 10), None),
    }
    # 300 names of big/src, every third removed, 20 more.
    src = lcg(205, 50)
    names = ["src"] + ["entry-%03d-of-a-directory-many-chunks-long" % i
                       for i in range(300) if i % 3] + ["refill-%02d" % i for i in range(20)]
    for n in names:
        tree["big/" + n] = ("file", 0o644, 0, 0, len(names), src, None)
    return tree
