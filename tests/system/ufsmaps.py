"""Checks a UFS volume the kernel wrote against its own group maps, from
the layout alone: every fragment a live file addresses (data, fragment
tails, indirect blocks) is marked in use and addressed once, nothing is
addressed past a file's size, every live inode is marked in use, and the
free bits add up to each group header's counters and to the superblock's
totals. On UFS1 sleuthkit's fsstat must read the same totals."""

import shutil
import struct
import subprocess

import ufsimg

CG_MAGIC = 0x090255


def entries(vol, ino):
    d = vol.read(ino)
    off = 0
    while off + 8 <= len(d):
        e_ino, reclen, typ, namlen = struct.unpack_from("<IHBB", d, off)
        if reclen == 0:
            break
        if not vol.ufs2 and namlen == 0:
            namlen = typ  # the old format's 16-bit name length
        name = bytes(d[off + 8:off + 8 + namlen])
        if e_ino not in (0, 1) and name not in (b".", b".."):
            yield e_ino
        off += reclen


def live_inodes(vol):
    seen, todo = {2}, [2]
    while todo:
        ino = todo.pop()
        if vol.inode(ino)["mode"] & 0o170000 != 0o040000:
            continue
        for child in entries(vol, ino):
            if child not in seen:
                seen.add(child)
                todo.append(child)
    return seen


def block_count(vol, ino):
    off = vol.inode_offset(ino)
    if vol.ufs2:
        return struct.unpack_from("<Q", vol.data, off + 24)[0]
    return struct.unpack_from("<i", vol.data, off + 104)[0]


def file_frags(vol, ino, problems):
    """(fragment, count) runs the inode addresses."""
    ip = vol.inode(ino)
    kind = ip["mode"] & 0o170000
    if kind not in (0o100000, 0o040000, 0o120000):
        return []  # a device keeps its number where the addresses go
    if kind == 0o120000 and block_count(vol, ino) == 0:
        return []  # the target lives in the inode
    size, bsize, fsize = ip["size"], vol.bsize, vol.fsize
    nblocks = (size + bsize - 1) // bsize
    runs = []
    for lbn, a in enumerate(ip["direct"]):
        if a == 0:
            continue
        if lbn >= nblocks:
            problems.append("ino %d: block %d at %d past its size %d" % (ino, lbn, a, size))
            continue
        used = bsize if (lbn + 1) * bsize <= size else size - lbn * bsize
        runs.append((a, (used + fsize - 1) // fsize))
    first = 12
    span = 1
    for level, top in enumerate(ip["ind"]):
        span *= vol.nindir
        if top != 0:
            if first >= nblocks:
                problems.append("ino %d: indirect tree %d past its size" % (ino, level))
            walk(vol, top, level, first, nblocks, runs, ino, problems)
        first += span
    return runs


def walk(vol, addr, level, first, nblocks, runs, ino, problems):
    runs.append((addr, vol.frag))
    per = vol.nindir ** level
    fmt = "<%d%s" % (vol.nindir, "q" if vol.ufs2 else "i")
    ptrs = struct.unpack_from(fmt, vol.data, addr * vol.fsize)
    for i, a in enumerate(ptrs):
        if a == 0:
            continue
        lbn = first + i * per
        if lbn >= nblocks:
            problems.append("ino %d: pointer to %d for block %d past its size" % (ino, a, lbn))
            continue
        if level == 0:
            runs.append((a, vol.frag))
        else:
            walk(vol, a, level - 1, lbn, nblocks, runs, ino, problems)


def groups(vol):
    """Per group: (header counts, free-fragment bits, inode-used bits)."""
    out = []
    for c in range(vol.ncg):
        at = (vol.cgstart(c) + vol.cg_header_frag) * vol.fsize
        magic, = struct.unpack_from("<i", vol.data, at + 4)
        ndblk, = struct.unpack_from("<i", vol.data, at + 20)
        counts = struct.unpack_from("<4i", vol.data, at + 24)
        iused, freeoff = struct.unpack_from("<2i", vol.data, at + 92)
        bit = lambda base, i: (vol.data[at + base + i // 8] >> (i % 8)) & 1
        free = [bit(freeoff, i) for i in range(ndblk)]
        used = [bit(iused, i) for i in range(vol.ipg)]
        out.append((magic, counts, free, used))
    return out


def fsstat_totals(path):
    """(free blocks, free fragments, free inodes) as sleuthkit reads a UFS1 image."""
    out = subprocess.run(["fsstat", path], stdout=subprocess.PIPE, check=True).stdout.decode()
    get = lambda key: int(next(l.split(":")[1] for l in out.splitlines() if l.startswith(key)))
    return (get("Num of Avail Full Blocks"), get("Num of Avail Fragments"),
            get("Num of Avail Inodes"))


def check(name, data, ufs1_path=None):
    """Problems of one volume; ufs1_path: the image as a file, for fsstat."""
    vol = ufsimg.Volume(data)
    problems = []
    gs = groups(vol)
    owner = {}
    live = live_inodes(vol)
    for ino in sorted(live):
        for a, n in file_frags(vol, ino, problems):
            for f in range(a, a + n):
                if f in owner:
                    problems.append("fragment %d of ino %d is ino %d's too" % (f, ino, owner[f]))
                owner[f] = ino
                c, i = f // vol.fpg, f % vol.fpg
                if c >= vol.ncg or i >= len(gs[c][2]):
                    problems.append("ino %d: fragment %d outside the volume" % (ino, f))
                elif gs[c][2][i]:
                    problems.append("ino %d points at free fragment %d" % (ino, f))
        c, i = ino // vol.ipg, ino % vol.ipg
        if not gs[c][3][i]:
            problems.append("live ino %d is free in its group's map" % ino)
    tb = tf = ti = 0
    for c, (magic, counts, free, used) in enumerate(gs):
        if magic != CG_MAGIC:
            problems.append("group %d: magic %#x" % (c, magic))
            continue
        nb = nf = 0
        for b in range(0, len(free) - len(free) % vol.frag, vol.frag):
            k = sum(free[b:b + vol.frag])
            if k == vol.frag:
                nb += 1
            else:
                nf += k
        nf += sum(free[len(free) - len(free) % vol.frag:])
        ni = used.count(0)
        if (counts[1], counts[3], counts[2]) != (nb, nf, ni):
            problems.append("group %d: counts %d blocks %d frags %d inodes, maps %d %d %d" %
                            (c, counts[1], counts[3], counts[2], nb, nf, ni))
        tb, tf, ti = tb + nb, tf + nf, ti + ni
    dirs, fblocks, finodes, ffrags = vol.totals
    if (fblocks, ffrags, finodes) != (tb, tf, ti):
        problems.append("superblock totals %d blocks %d frags %d inodes, maps %d %d %d" %
                        (fblocks, ffrags, finodes, tb, tf, ti))
    if ufs1_path is not None and not vol.ufs2 and shutil.which("fsstat"):
        got = fsstat_totals(ufs1_path)
        if got != (tb, tf, ti):
            problems.append("fsstat reads %s free, the maps hold %s" % (got, (tb, tf, ti)))
    return ["%s: %s" % (name, p) for p in problems]
