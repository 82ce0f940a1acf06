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


EXEC_NAMES = [
    "trunc_header", "trunc_phdrs", "trunc_half", "phoff_far", "phnum_huge",
    "phentsize_bad", "entry_kernel", "entry_null", "load_kernel", "load_wraps",
    "filesz_over_memsz", "offset_past_end", "align_odd", "interp_unterminated",
    "interp_huge", "interp_past_end", "interp_self", "script_loop_a", "script_loop_b",
    "script_long_line", "script_unterminated"]
ISO_NAMES = [
    "dir_is_root", "dotdot_self", "root_elsewhere", "root_dot_child", "file_past_end",
    "file_huge", "dir_huge", "dir_past_end", "dir_empty", "rr_ce_loop", "root_len_zero",
    "truncated"] + ["flips%d" % i for i in range(8)] + ["base"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--elf")
    ap.add_argument("--xorriso", default="xorriso")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("out", nargs="?")
    a = ap.parse_args()
    if a.list:
        print(";".join(["exec/" + n for n in EXEC_NAMES] + ["iso/%s.iso" % n for n in ISO_NAMES]))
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
