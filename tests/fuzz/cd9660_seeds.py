#!/usr/bin/env python3
"""Seeds for the cd9660 fuzzers, cut from images the outside tools make:
xorriso with Rock Ridge and Joliet, Joliet only and plain ISO 9660, and
makefs with Rock Ridge (which relocates deep directories).

  cd9660_seeds.py OUTDIR

writes OUTDIR/susp/* (a two-byte header, one directory record and the
block its continuation area lies in, moved to block 0), OUTDIR/dir/* (a
two-byte header naming the mount type, then a directory's blocks) and
OUTDIR/scan/* (a header and the descriptor blocks from 16 on, the root
directory's first block moved to the block after them)."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile

BS = 2048


def tree(top):
    os.makedirs(top)
    deep = top
    for i in range(1, 11):
        deep = os.path.join(deep, "d%d" % i)
    os.makedirs(deep)
    with open(os.path.join(deep, "bottom.txt"), "wb") as f:
        f.write(b"deep\n")
    for name, size in (("empty", 0), ("f2048", 2048), ("f2049", 2049)):
        with open(os.path.join(top, name), "wb") as f:
            f.write(bytes(i & 0xFF for i in range(size)))
    with open(os.path.join(top, "L" * 200 + ".long name"), "wb") as f:
        f.write(b"x")
    os.symlink("../" * 20 + "/".join("component%d" % i for i in range(30)),
               os.path.join(top, "longlink"))
    os.symlink("/abs/./x/../y", os.path.join(top, "abs"))
    os.mkfifo(os.path.join(top, "fifo"))
    os.link(os.path.join(top, "f2048"), os.path.join(top, "hard"))


def images(tmp):
    src = os.path.join(tmp, "src")
    tree(src)
    out = []
    for name, cmd in (
            ("rrj", ["xorriso", "-as", "mkisofs", "-R", "-J", "-rr_reloc_dir", "rr_moved"]),
            ("joliet", ["xorriso", "-as", "mkisofs", "-J"]),
            ("plain", ["xorriso", "-as", "mkisofs"]),
            ("makefs", ["makefs", "-t", "cd9660", "-o", "rockridge"])):
        img = os.path.join(tmp, name + ".iso")
        args = cmd + (["-o", img, src] if cmd[0] == "xorriso" else [img, src])
        if subprocess.run(args, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0:
            with open(img, "rb") as f:
                out.append((name, f.read()))
    return out


def descriptors(img):
    n = 16
    while (n + 1) * BS <= len(img):
        d = img[n * BS:(n + 1) * BS]
        yield n, d
        if d[0] == 255 or d[1:6] != b"CD001":
            return
        n += 1


def root_record(img, joliet):
    for _, d in descriptors(img):
        if d[0] == (2 if joliet else 1):
            return d[156:156 + 34]
    return None


def records(block):
    off = 0
    while off + 33 <= len(block):
        n = block[off]
        if n < 34 or off + n > len(block):
            return
        yield block[off:off + n]
        off += n


def walk(img, joliet):
    """(directory blocks, records) of every directory, breadth first."""
    root = root_record(img, joliet)
    if root is None:
        return
    todo, seen = [struct.unpack_from("<II", root, 2)], set()
    while todo:
        ext, size = todo.pop(0)
        if ext in seen or ext * BS >= len(img):
            continue
        seen.add(ext)
        data = img[ext * BS:ext * BS + ((size + BS - 1) // BS) * BS]
        recs = []
        for b in range(0, len(data), BS):
            recs.extend(records(data[b:b + BS]))
        yield data, recs
        for r in recs:
            if r[25] & 2 and r[32] == 1 and r[33] in (0, 1):
                continue
            if r[25] & 2:
                todo.append(struct.unpack_from("<II", r, 2))


def su_area(r):
    n = r[32]
    return 33 + n + (1 - n % 2)


def with_continuation(img, r):
    """The record with its first CE moved to block 0, and that block."""
    r = bytearray(r)
    off = su_area(r)
    while off + 4 <= len(r):
        sig, ln = bytes(r[off:off + 2]), r[off + 2]
        if ln < 4:
            break
        if sig == b"CE" and ln >= 28:
            blk = struct.unpack_from("<I", r, off + 4)[0]
            struct.pack_into("<I", r, off + 4, 0)
            struct.pack_into(">I", r, off + 8, 0)
            return bytes(r), img[blk * BS:(blk + 1) * BS]
        off += ln
    return bytes(r), b""


def main():
    out = sys.argv[1]
    for sub in ("susp", "dir", "scan"):
        os.makedirs(os.path.join(out, sub), exist_ok=True)
    tmp = tempfile.mkdtemp()
    try:
        for name, img in images(tmp):
            rr = name in ("rrj", "makefs")
            for joliet in (False, True):
                if joliet and name not in ("rrj", "joliet"):
                    continue
                # Header byte 0: block shift 2 (2048), mount type (0 plain,
                # 2 Rock Ridge) and the Joliet level 3.
                mtype = 2 if rr and not joliet else 0
                hdr = bytes([2 | (mtype << 2) | ((3 << 5) if joliet else 0), 0])
                for i, (data, recs) in enumerate(walk(img, joliet)):
                    tag = "%s%s-%d" % (name, "-j" if joliet else "", i)
                    with open(os.path.join(out, "dir", tag), "wb") as f:
                        f.write(hdr + data[:4 * BS])
                    for k, r in enumerate(recs):
                        if not rr or joliet:
                            continue
                        rec, cont = with_continuation(img, r)
                        # Every record with a continuation, a few others.
                        if len(rec) < 34 or (not cont and k % 8 != 0):
                            continue
                        with open(os.path.join(out, "susp", "%s-%d" % (tag, k)), "wb") as f:
                            f.write(bytes([2, 0]) + rec + cont)
            # The descriptor scan: descriptors 16.. and the root's first
            # block placed right after them, its extent rewritten to match.
            blocks = [d for _, d in descriptors(img)]
            root = root_record(img, False)
            if root is not None:
                ext = struct.unpack_from("<I", root, 2)[0]
                first = img[ext * BS:(ext + 1) * BS]
                new = 16 + len(blocks)
                fixed = []
                for d in blocks:
                    d = bytearray(d)
                    if d[0] in (1, 2):
                        struct.pack_into("<I", d, 156 + 2, new)
                        struct.pack_into(">I", d, 156 + 6, new)
                    fixed.append(bytes(d))
                with open(os.path.join(out, "scan", name), "wb") as f:
                    f.write(bytes([0, 0]) + b"".join(fixed) + first)
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
