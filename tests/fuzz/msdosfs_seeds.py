#!/usr/bin/env python3
"""Writes the msdosfs fuzzer's seeds: small FAT12 volumes mkfs.fat makes
(a few cluster and sector sizes), filled by mcopy with long names, names
that need generated short names, a directory chain and files of several
clusters; each at most 128 KiB so the fuzzer can change any byte.

  msdosfs_seeds.py OUTDIR"""

import os
import shutil
import subprocess
import sys
import tempfile

# size in KiB, mkfs.fat options
VOLUMES = [
    (128, ["-s", "1"]),
    (128, ["-s", "4", "-f", "1"]),
    (128, ["-S", "1024", "-s", "1", "-r", "64"]),
]


def tree(top):
    def put(rel, data):
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    put("small", bytes(range(256)) * 4)
    put("empty", b"")
    put("A Long File Name.txt", b"long\n" * 300)
    put("a+b", b"plus\n")
    put("dir/sub/leaf with long name", b"leaf\n" * 20)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    mkfs, mcopy = shutil.which("mkfs.fat"), shutil.which("mcopy")
    if not mkfs or not mcopy:
        return
    env = dict(os.environ, TZ="UTC", MTOOLS_SKIP_CHECK="1")
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "t")
        tree(src)
        for i, (kb, flags) in enumerate(VOLUMES):
            img = os.path.join(out, "fat12_%d.img" % i)
            if os.path.exists(img):
                os.remove(img)
            subprocess.run([mkfs, "-F", "12", "-i", "1234abcd"] + flags + ["-C", img, str(kb)],
                           check=True, env=env, **quiet)
            entries = [os.path.join(src, n) for n in sorted(os.listdir(src))]
            subprocess.run([mcopy, "-i", img, "-s", "-m", "-Q"] + entries + ["::/"],
                           check=True, env=env, **quiet)
        damaged(os.path.join(out, "fat12_0.img"), out)


def damaged(base, out):
    """Two volumes the kernel once mishandled: no reserved sector (FAT 0 on
    the boot sector), and a root entry whose first cluster is past the end."""
    with open(base, "rb") as f:
        data = bytearray(f.read())
    rsv0 = bytearray(data)
    rsv0[14:16] = b"\0\0"
    bps, rsv, nfat, fatsz = (int.from_bytes(data[11:13], "little"), int.from_bytes(data[14:16], "little"),
                             data[16], int.from_bytes(data[22:24], "little"))
    root = (rsv + nfat * fatsz) * bps
    past = bytearray(data)
    for e in range(root, root + 16 * 32, 32):
        if past[e] not in (0, 0xe5) and past[e + 11] != 0x0f:
            past[e + 26:e + 28] = (0xff0).to_bytes(2, "little")
            break
    for name, img in (("fat12_rsv0.img", rsv0), ("fat12_clus_past.img", past)):
        with open(os.path.join(out, name), "wb") as f:
            f.write(img)


if __name__ == "__main__":
    main()
