#!/usr/bin/env python3
"""Writes the hostile files of the system tests (tests/system/hostile.c):
broken executables made from a small static program, and broken ISO 9660
images made from a small image xorriso writes.

  mkhostile.py --elf PROGRAM --xorriso XORRISO OUTDIR
  mkhostile.py --list      the files it makes (exec/NAME, iso/NAME.iso)

OUTDIR/exec/NAME are the executables, OUTDIR/iso/NAME.iso the images. Everything is made the same way each time
(fixed seeds), so a failure is one file to look at."""

import argparse
import os
import random
import shutil
import struct
import subprocess
import sys

EHDR = struct.Struct("<16sHHIIIIIHHHHHH")
PHDR = struct.Struct("<IIIIIIII")
PT_LOAD, PT_INTERP = 1, 3
SECTOR = 2048


def elf_fields(data):
    return list(EHDR.unpack_from(data, 0))


def phdrs(data):
    e = elf_fields(data)
    off, size, num = e[5], e[9], e[10]
    return [list(PHDR.unpack_from(data, off + i * size)) for i in range(num)]


def with_header(data, **changes):
    names = ["ident", "type", "machine", "version", "entry", "phoff", "shoff",
             "flags", "ehsize", "phentsize", "phnum", "shentsize", "shnum", "shstrndx"]
    e = elf_fields(data)
    for k, v in changes.items():
        e[names.index(k)] = v
    out = bytearray(data)
    EHDR.pack_into(out, 0, *e)
    return bytes(out)


def with_phdr(data, index, **changes):
    names = ["type", "offset", "vaddr", "paddr", "filesz", "memsz", "flags", "align"]
    e = elf_fields(data)
    p = phdrs(data)[index]
    for k, v in changes.items():
        p[names.index(k)] = v
    out = bytearray(data)
    PHDR.pack_into(out, e[5] + index * e[9], *p)
    return bytes(out)


def first(data, ptype):
    return next(i for i, p in enumerate(phdrs(data)) if p[0] == ptype)


def other(data):
    """A program header that is not a load segment (made an interpreter)."""
    return next(i for i, p in enumerate(phdrs(data)) if p[0] != PT_LOAD)


def executables(elf):
    load = first(elf, PT_LOAD)
    spare = other(elf)
    selfpath = b"/bin/bad/interp_self\0"
    out = {
        "trunc_header": elf[:30],
        "trunc_phdrs": elf[:EHDR.size + 8],
        "trunc_half": elf[:len(elf) // 2],
        "phoff_far": with_header(elf, phoff=0x10000),
        "phnum_huge": with_header(elf, phnum=0xffff),
        "phentsize_bad": with_header(elf, phentsize=7),
        "entry_kernel": with_header(elf, entry=0xc0100000),
        "entry_null": with_header(elf, entry=0),
        "load_kernel": with_phdr(elf, load, vaddr=0xc0000000, paddr=0xc0000000),
        "load_wraps": with_phdr(elf, load, memsz=0xfffff000),
        "filesz_over_memsz": with_phdr(elf, load, filesz=0x100000),
        "offset_past_end": with_phdr(elf, load, offset=0x7ffff000),
        "align_odd": with_phdr(elf, load, align=3, vaddr=0x08048001),
        "interp_unterminated": with_phdr(elf, spare, type=PT_INTERP, offset=0, filesz=4),
        "interp_huge": with_phdr(elf, spare, type=PT_INTERP, offset=0, filesz=0x100000),
        "interp_past_end": with_phdr(elf, spare, type=PT_INTERP, offset=0x7ffff000,
                                     filesz=16),
        "interp_self": with_phdr(elf + selfpath, spare, type=PT_INTERP, offset=len(elf),
                                 filesz=len(selfpath)),
        "script_loop_a": b"#!/bin/bad/script_loop_b\n",
        "script_loop_b": b"#!/bin/bad/script_loop_a\n",
        "script_long_line": b"#!/" + b"x" * 8000 + b"\n",
        "script_unterminated": b"#!/bin/sh",
    }
    return out


# ISO 9660 directory records.
def records(img, lba, size):
    """(offset in image, record bytes) of each record of a directory."""
    out = []
    pos = lba * SECTOR
    end = pos + size
    while pos < end:
        n = img[pos]
        if n == 0:
            pos = (pos // SECTOR + 1) * SECTOR  # rest of the sector is padding
            continue
        out.append((pos, bytes(img[pos:pos + n])))
        pos += n
    return out


def rec_extent(rec):
    return struct.unpack_from("<I", rec, 2)[0], struct.unpack_from("<I", rec, 10)[0]


def rec_name(rec):
    return rec[33:33 + rec[32]]


def set_extent(img, off, lba=None, size=None):
    if lba is not None:
        struct.pack_into("<I", img, off + 2, lba)
        struct.pack_into(">I", img, off + 6, lba)
    if size is not None:
        struct.pack_into("<I", img, off + 10, size)
        struct.pack_into(">I", img, off + 14, size)


def root(img):
    pvd = 16 * SECTOR
    return pvd + 156, rec_extent(img[pvd + 156:pvd + 190])


def entry(img, dir_lba, dir_size, want_dir):
    """The first record of a directory that is (or is not) a directory,
    leaving out "." and ".."."""
    for off, rec in records(img, dir_lba, dir_size):
        if rec_name(rec) in (b"\0", b"\1"):
            continue
        if bool(rec[25] & 2) == want_dir:
            return off, rec
    raise SystemExit("mkhostile: the base image lacks a %s" % ("directory" if want_dir else "file"))


def ce_loop(img, dir_lba, dir_size):
    """Every record's system-use area starts with a continuation entry
    that leads to a block whose only entry continues into itself."""
    loop = 1  # a block of the unused system area
    both = lambda v: struct.pack("<I", v) + struct.pack(">I", v)
    ce = b"CE\x1c\x01" + both(loop) + both(0) + both(28)
    img[loop * SECTOR:loop * SECTOR + 28] = ce
    for off, rec in records(img, dir_lba, dir_size):
        su = 33 + rec[32] + (1 - rec[32] % 2)
        if rec_name(rec) == b"\0" and rec[su:su + 2] == b"SP":
            su += 7  # keep the protocol's indicator, as a reader needs it
        if len(rec) - su >= 32:
            img[off + su:off + su + 32] = ce + b"ST\x04\x01"


def images(base):
    out = {}
    ro, (rlba, rsize) = root(base)
    doff, drec = entry(base, rlba, rsize, True)
    dlba, dsize = rec_extent(drec)
    foff, frec = entry(base, rlba, rsize, False)

    img = bytearray(base)
    set_extent(img, doff, lba=rlba, size=rsize)  # a directory that is its own parent's twin
    out["dir_is_root"] = img
    img = bytearray(base)
    for off, rec in records(base, dlba, dsize):
        if rec_name(rec) == b"\1":
            set_extent(img, off, lba=dlba, size=dsize)  # ".." is the directory itself
    out["dotdot_self"] = img
    img = bytearray(base)
    set_extent(img, ro, lba=dlba, size=dsize)  # the root's record names a subdirectory
    out["root_elsewhere"] = img
    img = bytearray(base)
    for off, rec in records(base, rlba, rsize):
        if rec_name(rec) == b"\0":
            set_extent(img, off, lba=dlba, size=dsize)  # root "." points at a child
    out["root_dot_child"] = img
    img = bytearray(base)
    set_extent(img, foff, lba=0x7ffffff0)
    out["file_past_end"] = img
    img = bytearray(base)
    set_extent(img, foff, size=0xfffff000)
    out["file_huge"] = img
    img = bytearray(base)
    set_extent(img, doff, size=0x7ffff800)
    out["dir_huge"] = img
    img = bytearray(base)
    set_extent(img, doff, lba=len(base) // SECTOR + 100)
    out["dir_past_end"] = img
    img = bytearray(base)
    set_extent(img, doff, size=0)
    out["dir_empty"] = img
    img = bytearray(base)
    ce_loop(img, rlba, rsize)
    out["rr_ce_loop"] = img
    img = bytearray(base)
    img[ro] = 0  # the root's record has no length
    out["root_len_zero"] = img
    out["truncated"] = bytearray(base[:17 * SECTOR])
    # The path tables named outside the image, and a table whose size
    # runs past the image (a reader that trusts them reads beyond).
    img = bytearray(base)
    struct.pack_into("<I", img, 16 * SECTOR + 140, 0x7ffffff0)
    struct.pack_into(">I", img, 16 * SECTOR + 148, 0x7ffffff0)
    out["path_table_past"] = img
    img = bytearray(base)
    struct.pack_into("<I", img, 16 * SECTOR + 132, 0x7ffffff0)
    struct.pack_into(">I", img, 16 * SECTOR + 136, 0x7ffffff0)
    out["path_table_huge"] = img
    # Bit flips in the descriptors and the directories.
    meta_end = max(rlba, dlba) * SECTOR + max(rsize, dsize)
    for seed in range(8):
        rnd = random.Random(1000 + seed)
        img = bytearray(base)
        for _ in range(24):
            pos = rnd.randrange(16 * SECTOR, meta_end)
            img[pos] ^= 1 << rnd.randrange(8)
        out["flips%d" % seed] = img
    return out


def base_image(xorriso, work):
    tree = os.path.join(work, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(os.path.join(tree, "dir", "sub", "deeper"))
    for path, text in [("file", "plain\n"), ("dir/inner", "inner file\n"),
                       ("dir/sub/leaf", "leaf " * 1000), ("dir/sub/deeper/end", "end\n")]:
        with open(os.path.join(tree, path), "w") as f:
            f.write(text)
    iso = os.path.join(work, "base.iso")
    subprocess.run([xorriso, "-as", "mkisofs", "-quiet", "-R", "-V", "HOSTILE", "-o", iso,
                    tree], check=True)
    with open(iso, "rb") as f:
        return f.read()



TREE = [("file", b"plain\n"), ("dir/inner", b"inner file\n"),
        ("dir/sub/leaf", b"leaf " * 1000), ("dir/sub/deeper/end", b"end\n")]


def _tree(work):
    t = os.path.join(work, "fstree")
    shutil.rmtree(t, ignore_errors=True)
    for path, data in TREE:
        p = os.path.join(t, path)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
    return t


# Damaged UFS and FAT volumes: made by makefs and mkfs.fat with mcopy, then
# changed in place where a reader must not trust them.
def ufs_base(work, version):
    import ufsimg
    out = os.path.join(work, "base%d.ufs" % version)
    subprocess.run(["makefs", "-t", "ffs", "-o", "version=%d" % version, "-o", "density=8192",
                    "-s", "256k", out, _tree(work)], check=True, stdout=subprocess.DEVNULL)
    return ufsimg.Volume(open(out, "rb").read())


def ufs_images(work):
    import ufsimg
    out = {}
    for v in (1, 2):
        base = ufs_base(work, v)
        b = bytes(base.data)
        out["ufs%d_base" % v] = b
        img = bytearray(b)
        img[base.sboff:base.sboff + 8192] = bytes(8192)
        out["ufs%d_zero_sb" % v] = img
        out["ufs%d_truncated" % v] = bytearray(b[:len(b) // 3])
        img = bytearray(b)
        cg = (base.cgstart(0) + base.cg_header_frag) * base.fsize
        struct.pack_into("<i", img, cg + 4, 0x12345678)
        out["ufs%d_cg_magic" % v] = img
        # The root's entry of "dir" names an inode past the last.
        vol = ufsimg.Volume(b)
        a = vol.block_addr(2, 0) * vol.fsize
        off = 0
        img = bytearray(b)
        img2 = bytearray(b)
        while off < vol.bsize:
            ino, reclen, _, namlen = struct.unpack_from("<IHBB", b, a + off)
            if reclen == 0:
                break
            name = b[a + off + 8:a + off + 8 + namlen]
            if name == b"dir":
                struct.pack_into("<I", img, a + off, vol.ipg * vol.ncg + 1000)
            if name == b"file":
                struct.pack_into("<I", img2, a + off, 0x7fffffff)
            off += reclen
        out["ufs%d_dirent_ino_past" % v] = img
        out["ufs%d_dirent_ino_huge" % v] = img2
        # The file's and the directory's blocks past the end of the volume.
        fi = vol.inode(vol.lookup("file"))
        img = bytearray(b)
        struct.pack_into("<q" if vol.ufs2 else "<i", img, fi["daddr_off"], vol.dsize + 4096)
        out["ufs%d_block_past" % v] = img
        di = vol.inode(vol.lookup("dir"))
        img = bytearray(b)
        struct.pack_into("<q" if vol.ufs2 else "<i", img, di["daddr_off"], vol.dsize * 50)
        out["ufs%d_dirblock_past" % v] = img
        img = bytearray(b)
        struct.pack_into("<q", img, di["daddr_off"] - (112 if vol.ufs2 else 40) + (16 if vol.ufs2 else 8), 1 << 40)
        out["ufs%d_dir_huge" % v] = img
        # Superblock fields out of range.
        for name, off, val in UFS_SB_FIELDS:
            img = bytearray(b)
            struct.pack_into("<i", img, base.sboff + off, val)
            out["ufs%d_sb_%s" % (v, name)] = img
    return out


def fat_base(work, kib, opts):
    t = _tree(work)
    img = os.path.join(work, "base.fat")
    if os.path.exists(img):
        os.unlink(img)
    subprocess.run(["mkfs.fat", "-C"] + opts + [img, str(kib)], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["mcopy", "-s", "-i", img, "-m", "-Q", os.path.join(t, "file"), os.path.join(t, "dir"), "::/"], check=True)
    return bytearray(open(img, "rb").read())


def fat_layout(b):
    bps, spc, rsv, nfat, nroot, tot16, _, fatsz16 = struct.unpack_from("<HBHBHHBH", b, 11)
    fatsz = fatsz16 or struct.unpack_from("<I", b, 36)[0]
    rootsec = (nroot * 32 + bps - 1) // bps
    first_data = rsv + nfat * fatsz + rootsec
    return bps, spc, rsv, nfat, fatsz, first_data, rsv + nfat * fatsz


def fat_images(work):
    out = {}
    for bits, kib, opts in [(12, 160, ["-F", "12"]),
                            ]:
        b = fat_base(work, kib, opts)
        out["fat%d_base" % bits] = bytes(b)
        bps, spc, rsv, nfat, fatsz, first_data, rootoff = fat_layout(b)
        img = bytearray(b)
        img[0:512] = bytes(512)
        out["fat%d_zero_boot" % bits] = img
        out["fat%d_truncated" % bits] = bytearray(b[:len(b) // 4])
        # Root directory entries.
        if bits == 32:
            rc = struct.unpack_from("<I", b, 44)[0]
            rdir = (first_data + (rc - 2) * spc) * bps
        else:
            rdir = rootoff * bps
        ents = {}
        for i in range(32):
            e = rdir + 32 * i
            if b[e] in (0, 0xe5) or b[e + 11] == 0x0f:
                continue
            ents[bytes(b[e:e + 11]).decode(errors="replace").strip()] = e
        f, d = ents["FILE"], ents["DIR"]
        fclus = struct.unpack_from("<H", b, f + 26)[0] | (struct.unpack_from("<H", b, f + 20)[0] << 16)
        dclus = struct.unpack_from("<H", b, d + 26)[0] | (struct.unpack_from("<H", b, d + 20)[0] << 16)

        def setfat(img, c, v):
            for k in range(nfat):
                base = (rsv + k * fatsz) * bps
                if bits == 12:
                    o = base + c * 3 // 2
                    w = struct.unpack_from("<H", img, o)[0]
                    w = (w & 0xf000) | v if c % 2 == 0 else (w & 0x000f) | (v << 4)
                    struct.pack_into("<H", img, o, w)
                elif bits == 16:
                    struct.pack_into("<H", img, base + 2 * c, v)
                else:
                    struct.pack_into("<I", img, base + 4 * c, v)

        img = bytearray(b)
        setfat(img, dclus, dclus)
        out["fat%d_dir_chain_loop" % bits] = img
        img = bytearray(b)
        setfat(img, fclus, fclus)
        struct.pack_into("<I", img, f + 28, 1 << 20)
        out["fat%d_file_chain_loop" % bits] = img
        img = bytearray(b)
        struct.pack_into("<H", img, f + 26, 0xff0 if bits == 12 else 0xfff0)
        out["fat%d_file_clus_past" % bits] = img
        img = bytearray(b)
        struct.pack_into("<H", img, d + 26, 0xff0 if bits == 12 else 0xfff0)
        out["fat%d_dir_clus_past" % bits] = img
        img = bytearray(b)
        setfat(img, dclus, 0)
        out["fat%d_dir_chain_free" % bits] = img
        img = bytearray(b)
        struct.pack_into("<I", img, f + 28, 0xfffffff0)
        out["fat%d_file_huge" % bits] = img
        for name, off, fmt, val in [("bps0", 11, "<H", 0), ("bps_odd", 11, "<H", 1000),
                                    ("spc0", 13, "<B", 0), ("spc3", 13, "<B", 3),
                                    ("nfat0", 16, "<B", 0), ("rsv0", 14, "<H", 0),
                                    ("fatsz0", 22 if bits != 32 else 36, "<H" if bits != 32 else "<I", 0),
                                    ("tot_huge", 32, "<I", 0x7fffffff)]:
            img = bytearray(b)
            struct.pack_into(fmt, img, off, val)
            if name == "tot_huge":
                struct.pack_into("<H", img, 19, 0)
            out["fat%d_bpb_%s" % (bits, name)] = img
        if bits == 32:
            img = bytearray(b)
            struct.pack_into("<I", img, 44, 0x0ffffff0)
            out["fat32_root_clus_past"] = img
            img = bytearray(b)
            rc = struct.unpack_from("<I", b, 44)[0]
            setfat(img, rc, rc)
            out["fat32_root_chain_loop"] = img
    return out


EXEC_NAMES = [
    "trunc_header", "trunc_phdrs", "trunc_half", "phoff_far", "phnum_huge",
    "phentsize_bad", "entry_kernel", "entry_null", "load_kernel", "load_wraps",
    "filesz_over_memsz", "offset_past_end", "align_odd", "interp_unterminated",
    "interp_huge", "interp_past_end", "interp_self", "script_loop_a", "script_loop_b",
    "script_long_line", "script_unterminated"]
# Superblock fields set out of range: name, offset, value.
UFS_SB_FIELDS = [("bsize0", 48, 0), ("fsize_big", 52, 1 << 20), ("ncg0", 44, 0),
                 ("ipg_huge", 184, 0x7fffffff), ("cgsize_big", 160, 1 << 24)]
DISK_NAMES = [n + ".ufs" for v in (1, 2) for n in [
    "ufs%d_%s" % (v, k) for k in ["base", "zero_sb", "truncated", "cg_magic", "dirent_ino_past",
                                   "dirent_ino_huge", "block_past", "dirblock_past", "dir_huge"] +
    ["sb_" + f[0] for f in UFS_SB_FIELDS]]] + \
    [n + ".fat" for n in ["fat12_%s" % k for k in
     ["base", "zero_boot", "truncated", "dir_chain_loop", "file_chain_loop", "file_clus_past",
      "dir_clus_past", "dir_chain_free", "file_huge"] +
     ["bpb_" + f for f in ["bps0", "bps_odd", "spc0", "spc3", "nfat0", "rsv0", "fatsz0",
                           "tot_huge"]]]]
ISO_NAMES = [
    "dir_is_root", "dotdot_self", "root_elsewhere", "root_dot_child", "file_past_end",
    "file_huge", "dir_huge", "dir_past_end", "dir_empty", "rr_ce_loop", "root_len_zero",
    "truncated", "path_table_past", "path_table_huge"] + ["flips%d" % i for i in range(8)] + ["base"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--elf")
    ap.add_argument("--xorriso", default="xorriso")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("out", nargs="?")
    a = ap.parse_args()
    if a.list:
        print(";".join(["exec/" + n for n in EXEC_NAMES] + ["iso/%s.iso" % n for n in ISO_NAMES] +
                       ["disk/" + n for n in DISK_NAMES]))
        return 0
    if not a.elf or not a.out:
        ap.error("--elf and OUTDIR are needed")
    os.makedirs(os.path.join(a.out, "exec"), exist_ok=True)
    os.makedirs(os.path.join(a.out, "iso"), exist_ok=True)
    with open(a.elf, "rb") as f:
        elf = f.read()
    progs = executables(elf)
    assert list(progs) == EXEC_NAMES
    for name, data in progs.items():
        with open(os.path.join(a.out, "exec", name), "wb") as f:
            f.write(data)
    base = base_image(a.xorriso, a.out)
    items = images(base)
    items["base"] = base
    assert list(items) == ISO_NAMES
    for name, data in items.items():
        with open(os.path.join(a.out, "iso", name + ".iso"), "wb") as f:
            f.write(bytes(data))
    os.makedirs(os.path.join(a.out, "disk"), exist_ok=True)
    disks = {}
    for name, data in ufs_images(a.out).items():
        disks[name + ".ufs"] = data
    for name, data in fat_images(a.out).items():
        disks[name + ".fat"] = data
    assert sorted(disks) == sorted(DISK_NAMES), sorted(set(disks) ^ set(DISK_NAMES))
    for name, data in disks.items():
        with open(os.path.join(a.out, "disk", name), "wb") as f:
            f.write(bytes(data))
    return 0


if __name__ == "__main__":
    sys.exit(main())
