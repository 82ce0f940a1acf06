#!/usr/bin/env python3
"""Makes the UFS images the system test ufs reads and writes, with makefs,
and ufs_images.h with what the program must find on each: every file's
size and CRC-32, a hole (a block address cleared in the image after
makefs, so that block reads as zeros), the statfs numbers the superblock
gives, and the overwrites of the two writable images with the CRC-32 of
the result. ufs_images.json lists the images in preload order (md1 on)
and, for the writable ones, the expected bytes the host checks after
the run:

  mkufs.py OUTDIR PROBE
"""

import json
import os
import random
import shutil
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ufsimg  # noqa: E402
import ufsns_tree  # noqa: E402

STAMP = 1577836800  # 2020-01-01

# name, version, bsize, fsize, soft updates, double-indirect file, writable
IMAGES = [
    ("u1_4k", 1, 4096, 512, False, True, False),
    ("u2_4k_su", 2, 4096, 512, True, True, False),
    ("u1_16k_su", 1, 16384, 2048, True, False, False),
    ("u2_32k", 2, 32768, 4096, False, False, False),
    ("u1_64k", 1, 65536, 8192, False, False, False),
    ("u2_64k_su", 2, 65536, 8192, True, False, False),
    ("u1w", 1, 8192, 1024, False, False, True),
    ("u2w", 2, 16384, 2048, True, False, True),
]

# The volumes the name-space workload changes (program ufsns), after the
# others: name, version, bsize, fsize.
NS_IMAGES = [("u1ns", 1, 8192, 1024), ("u2ns", 2, 16384, 2048)]

# Overwrites of rw/target (offset, length, seed) in a block of size bsize;
# the fourth grows the file inside its last, whole block, the last one
# past a hole of a whole block (new blocks from the allocator).
def overwrites(bsize, size):
    past = (size + 100 + bsize - 1) // bsize * bsize + bsize + 10
    return [(0, 100, 1), (bsize - 10, 30, 2), (150000, 5000, 3), (size, 100, 4), (past, 10, 5)]


def lcg(seed, n):
    """The bytes the test program writes (the same generator in C)."""
    out = bytearray(n)
    x = seed
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0xffffffff
        out[i] = (x >> 16) & 0xff
    return bytes(out)


def fsstat_counts(img):
    """Free blocks, fragments and inodes as sleuthkit reads a UFS1 image,
    or None without the tool."""
    if shutil.which("fsstat") is None:
        return None
    out = subprocess.run(["fsstat", img], stdout=subprocess.PIPE, check=True).stdout.decode()
    get = lambda key: int(next(l.split(":")[1] for l in out.splitlines() if l.startswith(key)))
    return (get("Num of Avail Full Blocks"), get("Num of Avail Fragments"),
            get("Num of Avail Inodes"))


def noise(seed, n):
    return random.Random(seed).randbytes(n)


def tree(top, dind, nindir, bsize, probe):
    def put(rel, data, mode=0o644):
        p = os.path.join(top, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        os.chmod(p, mode)
    put("README", b"a UFS volume made by makefs\n")
    put("frag1000", noise(10, 1000))
    put("big", noise(11, 300000))
    put("empty", b"")
    put("dir/sub/leaf", b"leaf\n")
    put("holey", noise(12, 5 * 65536))
    put("rw/target", noise(13, 200000))
    put("rw/small", noise(14, 1000))
    if dind:
        put("dind", noise(15, (12 + nindir + 30) * bsize))
    shutil.copyfile(probe, os.path.join(top, "probe"))
    os.chmod(os.path.join(top, "probe"), 0o555)
    for root, dirs, files in os.walk(top):
        for n in dirs + files:
            os.utime(os.path.join(root, n), (STAMP, STAMP))


def punch(vol, path, lbn):
    """Clears the address of block lbn of path (a direct block)."""
    ino = vol.lookup(path)
    ip = vol.inode(ino)
    width = 8 if vol.ufs2 else 4
    struct.pack_into("<q" if vol.ufs2 else "<i", vol.data, ip["daddr_off"] + width * lbn, 0)


def set_soft_updates(vol):
    """This makefs has no soft-updates option: the volume flag is set in
    the superblock it wrote (the flag word when the flags have moved
    there, else the old flag byte)."""
    sb = vol.sboff
    if vol.data[sb + 211] & 0x80:
        word = struct.unpack_from("<I", vol.data, sb + 1312)[0]
        struct.pack_into("<I", vol.data, sb + 1312, word | 0x2)
    else:
        vol.data[sb + 211] |= 0x2


def files_of(top):
    out = []
    for root, _, files in os.walk(top):
        for n in sorted(files):
            rel = os.path.relpath(os.path.join(root, n), top)
            out.append(rel)
    return sorted(out)


def c_str(s):
    return '"%s"' % s


def main():
    outdir, probe = sys.argv[1], sys.argv[2]
    os.makedirs(outdir, exist_ok=True)
    header = ["// Written by tests/system/mkufs.py.", "#pragma once", ""]
    manifest = []
    rows = []
    for unit, (name, ver, bsize, fsize, su, dind, rw) in enumerate(IMAGES, start=1):
        src = os.path.join(outdir, name + ".src")
        if os.path.exists(src):
            shutil.rmtree(src)
        os.makedirs(src)
        nindir = bsize // (4 if ver == 1 else 8)
        tree(src, dind, nindir, bsize, probe)
        img = os.path.join(outdir, name + ".img")
        opts = "version=%d,bsize=%d,fsize=%d" % (ver, bsize, fsize)
        subprocess.run(["makefs", "-t", "ffs", "-o", opts, "-b", "20%", "-f", "20", img, src],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(img, "rb") as f:
            vol = ufsimg.Volume(f.read())
        punch(vol, "holey", 2)
        if su:
            set_soft_updates(vol)
        with open(img, "wb") as f:
            f.write(vol.data)
        vol = ufsimg.Volume(vol.data)
        contents = {p: vol.read(vol.lookup(p)) for p in files_of(src)}
        for p in files_of(src):
            want = open(os.path.join(src, p), "rb").read()
            if p == "holey":
                want = want[:2 * bsize] + bytes(bsize) + want[3 * bsize:]
            assert contents[p] == want, (name, p)
        tag = name.upper()
        header.append("static const struct ufs_file %s_FILES[] = {" % tag)
        for p in files_of(src):
            d = contents[p]
            header.append("    {%s, %d, 0x%08xu}," % (c_str(p), len(d), zlib.crc32(d)))
        header.append("};")
        st = vol.statfs()
        if ver == 1:
            # The superblock read here agrees with sleuthkit's reading.
            got = fsstat_counts(img)
            if got is not None:
                assert got[0] * vol.frag + got[1] == st[1] and got[2] == st[4], (name, got, st)
        ops = []
        final = None
        if rw:
            target = bytearray(contents["rw/target"])
            for off, ln, seed in overwrites(bsize, len(target)):
                data = lcg(100 + seed, ln)
                if off + ln > len(target):
                    target += bytes(off + ln - len(target))
                target[off:off + ln] = data
                ops.append((off, ln, 100 + seed, zlib.crc32(data)))
            final = bytes(target)
            header.append("static const struct ufs_write %s_WRITES[] = {" % tag)
            for off, ln, seed, crc in ops:
                header.append("    {%d, %d, %d, 0x%08xu}," % (off, ln, seed, crc))
            header.append("};")
            with open(os.path.join(outdir, name + ".expect"), "wb") as f:
                f.write(final)
        rows.append("    {\"/dev/md%d\", %d, %d, %d, %d, %dLL, %dLL, %dLL, %dLL, %dLL, %s_FILES, "
                    "sizeof(%s_FILES) / sizeof(%s_FILES[0]), %s, %s, %d, %u, 0x%08xu},"
                    % (unit, ver, bsize, fsize, int(su), st[0], st[1], st[2], st[3], st[4],
                       tag, tag, tag, tag + "_WRITES" if rw else "0",
                       "sizeof(%s_WRITES) / sizeof(%s_WRITES[0])" % (tag, tag) if rw else "0",
                       int(dind), len(final) if rw else 0,
                       zlib.crc32(final) if rw else 0))
        manifest.append({"name": name, "image": img, "unit": unit, "version": ver,
                         "bsize": bsize, "rw": rw,
                         "expect": os.path.join(outdir, name + ".expect") if rw else None})
        shutil.rmtree(src)
    for unit, (name, ver, bsize, fsize) in enumerate(NS_IMAGES, start=len(IMAGES) + 1):
        src = os.path.join(outdir, name + ".src")
        if os.path.exists(src):
            shutil.rmtree(src)
        os.makedirs(src)
        ufsns_tree.base_tree(src)
        img = os.path.join(outdir, name + ".img")
        opts = "version=%d,bsize=%d,fsize=%d" % (ver, bsize, fsize)
        subprocess.run(["makefs", "-t", "ffs", "-o", opts, "-b", "50%", "-f", "50", img, src],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        manifest.append({"name": name, "image": img, "unit": unit, "version": ver,
                         "bsize": bsize, "rw": False, "ns": True, "expect": None})
        shutil.rmtree(src)
    header.append("")
    header.append("static const struct ufs_image ufs_images[] = {")
    header += rows
    header.append("};")
    with open(os.path.join(outdir, "ufs_images.h"), "w") as f:
        f.write("\n".join(header) + "\n")
    with open(os.path.join(outdir, "ufs_images.json"), "w") as f:
        json.dump(manifest, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
