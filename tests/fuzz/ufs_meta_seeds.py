#!/usr/bin/env python3
"""Writes the base volumes of the UFS metadata fuzzer and its seeds.

  ufs_meta_seeds.py BASEDIR SEEDDIR

BASEDIR gets ufs1.img (8192/1024) and ufs2.img (4096/512), made by makefs
of one tree whose directory d holds names of many lengths over several
512-byte chunks, and beside each a .regions file: the byte offset and
length of d's first block and of group 0's header. SEEDDIR gets one
input per volume, region and dircheck setting: the selector byte and the
region's bytes as makefs wrote them."""

import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
import ufsimg  # noqa: E402

VOLUMES = [("ufs1", 1, 8192, 1024), ("ufs2", 2, 4096, 512)]


def tree(top):
    d = os.path.join(top, "d")
    os.makedirs(os.path.join(d, "sub"))
    for i in range(90):
        name = "%s%02d" % ("n" * (1 + (i * 7) % 40), i)
        with open(os.path.join(d, name), "wb") as f:
            f.write(b"x" * (i % 5))
    os.symlink("sub", os.path.join(d, "lnk"))
    with open(os.path.join(top, "small"), "wb") as f:
        f.write(bytes(range(256)) * 6)


def regions(img):
    data = open(img, "rb").read()
    vol = ufsimg.Volume(data)
    ino = vol.lookup("d")
    size = vol.inode(ino)["size"]
    dir_off = vol.block_addr(ino, 0) * vol.fsize
    dir_len = min(size, vol.bsize)
    cg_off = (vol.cgstart(0) + vol.cg_header_frag) * vol.fsize
    cg_len = struct.unpack_from("<i", vol.sb, 160)[0]  # the group header's size
    return data, (dir_off, dir_len, cg_off, cg_len)


def main():
    base, seeds = sys.argv[1], sys.argv[2]
    os.makedirs(base, exist_ok=True)
    os.makedirs(seeds, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "t")
        tree(src)
        for k, (name, v, b, f) in enumerate(VOLUMES):
            img = os.path.join(base, name + ".img")
            subprocess.run(["makefs", "-t", "ffs", "-s", "1m", "-o",
                            "version=%d,bsize=%d,fsize=%d,density=8192" % (v, b, f),
                            img, src], check=True, stdout=subprocess.DEVNULL)
            data, r = regions(img)
            with open(os.path.join(base, name + ".regions"), "w") as out:
                out.write("%d %d %d %d\n" % r)
            for header in (0, 1):
                off, length = (r[2], r[3]) if header else (r[0], r[1])
                # 8: damage as found (maps unguarded, directories changed
                # read-write).
                for check in (0, 4, 8):
                    sel = k | (header << 1) | check
                    with open(os.path.join(seeds, "%s_%s_%d" % (
                            name, "cg" if header else "dir", check)), "wb") as out:
                        out.write(bytes([sel]) + data[off:off + length])
            # Repair records: each node once, with amounts in and out of range.
            recs = b"".join(struct.pack("<iqq", op, value, size) for op, value, size in (
                (1, 2, 1), (1, 2, -1), (1, 3, 40000), (2, 2, 8), (3, 100, 3), (3, 1, 1),
                (4, 5, 1), (5, 3, 2), (6, 0x20, 1), (6, 0x20, 0), (7, 1, 0), (8, -1, 0),
                (9, 1, 0), (10, -1, 0), (11, 1, 0), (12, 0, 0)))
            with open(os.path.join(seeds, "%s_repair" % name), "wb") as out:
                out.write(bytes([k | 16]) + recs)


if __name__ == "__main__":
    main()
