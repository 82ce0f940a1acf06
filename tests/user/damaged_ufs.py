#!/usr/bin/env python3
"""Damaged UFS volumes for fsck, made on the host by makefs and then
changed in place through the layout reader ufsimg.py: one disk with an
MBR of four slices (s1 a wrong free-block count, s2 an inode no name
reaches, s3 a fragment two files hold, s4 a directory entry that cannot
be read) and a second disk whose first slice's inodes are in use while
their group's map says free (as a crash leaves a volume without soft
updates); its second slice is a FAT volume (mkfs.fat, mcopy) holding a
file with a long name, for mount -t msdosfs, and its third a volume whose
group header puts its inode map 2 GiB away.

  damaged_ufs.py OUTDIR      makes damaged.img and mapfree.img there
"""
import json
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
import mkufs  # noqa: E402
import ufsimg  # noqa: E402

SLICE_MIB = 8
SLICE_START = 2048    # sectors


def makefs(files, version, su=False, mib=SLICE_MIB):
    with tempfile.TemporaryDirectory() as tree, tempfile.NamedTemporaryFile() as out:
        for name, data in files.items():
            path = os.path.join(tree, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        subprocess.run(["makefs", "-t", "ffs", "-o", "version=%d" % version,
                        "-o", "density=8192", "-s", "%dm" % mib, out.name, tree],
                       check=True, stdout=subprocess.DEVNULL)
        vol = ufsimg.Volume(open(out.name, "rb").read())
    if su:
        mkufs.set_soft_updates(vol)
    return vol


def entries(vol, dir_ino):
    """(offset in the directory's first block, inode, reclen, name) of each entry."""
    a = vol.block_addr(dir_ino, 0) * vol.fsize
    d = vol.data
    out, off = [], 0
    while off < vol.bsize and off < vol.inode(dir_ino)["size"]:
        ino, reclen, _, namlen = struct.unpack_from("<IHBB", d, a + off)
        if reclen == 0:
            break
        out.append((a + off, ino, reclen, bytes(d[a + off + 8:a + off + 8 + namlen]).decode()))
        off += reclen
    return out


def drop_name(vol, name):
    """The root's entry of name folded into the entry before it."""
    ents = entries(vol, 2)
    for i, (at, _, reclen, n) in enumerate(ents):
        if n == name:
            prev = ents[i - 1][0]
            plen = struct.unpack_from("<H", vol.data, prev + 4)[0]
            struct.pack_into("<H", vol.data, prev + 4, plen + reclen)
            return
    raise KeyError(name)


def wrong_free_count():
    vol = makefs({"a": b"a" * 40000, "b": b"b" * 3000}, 2)
    sb = vol.sboff
    nbfree = struct.unpack_from("<q", vol.data, sb + 1016)[0]
    struct.pack_into("<q", vol.data, sb + 1016, nbfree + 7)
    return vol.data


def unreferenced_inode():
    vol = makefs({"keep": b"kept\n", "orphan": b"o" * 20000}, 1)
    drop_name(vol, "orphan")
    return vol.data


def duplicate_block():
    vol = makefs({"first": b"1" * 16384, "second": b"2" * 16384}, 2)
    a = vol.inode(vol.lookup("first"))
    b = vol.inode(vol.lookup("second"))
    struct.pack_into("<q", vol.data, b["daddr_off"], a["direct"][0])
    return vol.data


def bad_entry():
    vol = makefs({"x": b"x\n", "y": b"y\n"}, 2, su=True)
    for at, _, _, n in entries(vol, 2):
        if n == "x":
            # A record length that runs past its 512-byte chunk.
            struct.pack_into("<H", vol.data, at + 4, 0x3f0)
    return vol.data


def map_free_inodes():
    """Files whose inodes the group's map marks free (with the group's
    count to match, so only the map and the names disagree)."""
    vol = makefs({"f%d" % i: b"data %d\n" % i for i in range(4)}, 2, mib=16)
    inos = [vol.lookup("f%d" % i) for i in range(4)]
    cg = (vol.cgstart(0) + vol.cg_header_frag) * vol.fsize
    iusedoff = struct.unpack_from("<i", vol.data, cg + 92)[0]
    for ino in inos:
        vol.data[cg + iusedoff + ino // 8] &= ~(1 << (ino % 8)) & 0xff
    nifree = struct.unpack_from("<i", vol.data, cg + 32)[0]
    struct.pack_into("<i", vol.data, cg + 32, nifree + len(inos))
    sb = vol.sboff
    struct.pack_into("<q", vol.data, sb + 1024,
                     struct.unpack_from("<q", vol.data, sb + 1024)[0] + len(inos))
    vol.data[sb + 209] = 0    # it stopped uncleanly
    return vol.data


def wrapped_group_map():
    """A group header whose inode map offset lies near the top of the
    32-bit range (a sum with it wraps negative)."""
    vol = makefs({"f": b"f\n"}, 2, mib=16)
    cg = (vol.cgstart(0) + vol.cg_header_frag) * vol.fsize
    struct.pack_into("<i", vol.data, cg + 92, 0x7ffffff0)
    return vol.data


SLICES = [("free_count", wrong_free_count), ("unreferenced", unreferenced_inode),
          ("duplicate", duplicate_block), ("bad_entry", bad_entry)]


LONG_NAME = "A long file name.txt"


def fat_volume():
    with tempfile.TemporaryDirectory() as d:
        img, src = os.path.join(d, "fat.img"), os.path.join(d, LONG_NAME)
        with open(src, "w") as f:
            f.write("long names\n")
        subprocess.run(["mkfs.fat", "-C", img, str(SLICE_MIB * 1024)], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["mcopy", "-i", img, "-m", "-Q", src, "::/"], check=True)
        return open(img, "rb").read()


def mbr_disk(path, volumes, mib=SLICE_MIB):
    sectors = mib * 2048
    total = SLICE_START + sectors * len(volumes)
    with open(path, "wb") as f:
        f.truncate(total * 512)
        mbr = bytearray(512)
        for i, data in enumerate(volumes):
            start = SLICE_START + i * sectors
            struct.pack_into("<B3sB3sII", mbr, 0x1be + 16 * i, 0, b"\xfe\xff\xff", 0xa5,
                             b"\xfe\xff\xff", start, sectors)
            f.seek(start * 512)
            f.write(data)
        mbr[510:512] = b"\x55\xaa"
        f.seek(0)
        f.write(mbr)


def make(outdir):
    os.makedirs(outdir, exist_ok=True)
    disk = os.path.join(outdir, "damaged.img")
    mbr_disk(disk, [fn() for _, fn in SLICES])
    mapfree = os.path.join(outdir, "mapfree.img")
    mbr_disk(mapfree, [map_free_inodes(), fat_volume(), wrapped_group_map()], mib=16)
    return disk, mapfree


def pulled_volumes(outdir):
    """Sound volumes for disks pulled while mounted: a FAT stick and a
    UFS volume without soft updates."""
    stick = os.path.join(outdir, "stick.img")
    with open(stick, "wb") as f:
        f.write(fat_volume())
    scsi = os.path.join(outdir, "scsi.img")
    with open(scsi, "wb") as f:
        f.write(makefs({"keep": b"kept\n"}, 2).data)
    return stick, scsi


if __name__ == "__main__":
    print(json.dumps(make(sys.argv[1])))
