#!/usr/bin/env python3
"""Reads UFS1 and UFS2 images from their layout, for the tests' own
expectations: the superblock fields, inodes, a file's block addresses
and bytes, and names in directories. Written from the format's
description, not from any implementation."""

import struct

UFS1_MAGIC = 0x011954
UFS2_MAGIC = 0x19540119


class Volume:
    def __init__(self, data):
        self.data = bytearray(data)
        for off in (65536, 8192, 0, 262144):
            magic = struct.unpack_from("<i", self.data, off + 1372)[0]
            if magic in (UFS1_MAGIC, UFS2_MAGIC):
                self.sboff = off
                break
        else:
            raise ValueError("no superblock")
        sb = self.sb = self.data[self.sboff:self.sboff + 1376]
        i32 = lambda o: struct.unpack_from("<i", sb, o)[0]
        i64 = lambda o: struct.unpack_from("<q", sb, o)[0]
        self.ufs2 = i32(1372) == UFS2_MAGIC
        self.cg_header_frag, self.cg_inode_frag = i32(12), i32(16)
        self.old_cg_offset, self.old_cg_mask = i32(24), i32(28)
        self.ncg, self.bsize, self.fsize, self.frag = i32(44), i32(48), i32(52), i32(56)
        self.minfree = i32(60)
        self.fsbtodb = i32(100)
        self.inopb, self.ipg, self.fpg = i32(120), i32(184), i32(188)
        self.clean = sb[209]
        if self.ufs2 or i32(860) == self.bsize:
            self.dsize = i64(1088)
            self.totals = [i64(1008 + 8 * k) for k in range(4)]
        else:
            self.dsize = i32(40)
            self.totals = [i32(192 + 4 * k) for k in range(4)]
        self.pending_blocks, self.pending_inodes = i64(1104), i32(1112)
        self.frag_shift = i32(96)
        self.nindir = self.bsize // (8 if self.ufs2 else 4)

    def statfs(self):
        """f_blocks, f_bfree, f_bavail, f_files, f_ffree as the kernel must say."""
        dirs, fblocks, finodes, ffrags = self.totals
        pend = self.pending_blocks >> self.fsbtodb
        bfree = fblocks * self.frag + ffrags + pend
        bavail = (fblocks << self.frag_shift) + ffrags - (self.dsize * self.minfree // 100) + pend
        return (self.dsize, bfree, bavail, self.ipg * self.ncg - 2, finodes + self.pending_inodes)

    def cgstart(self, c):
        base = self.fpg * c
        if not self.ufs2:
            base += self.old_cg_offset * (c & ~self.old_cg_mask)
        return base

    def inode_offset(self, ino):
        cg = ino // self.ipg
        fba = self.cgstart(cg) + self.cg_inode_frag + \
            (((ino % self.ipg) // self.inopb) * self.frag)
        size = 256 if self.ufs2 else 128
        return fba * self.fsize + (ino % self.inopb) * size

    def inode(self, ino):
        off = self.inode_offset(ino)
        d = self.data
        if self.ufs2:
            mode, nlink = struct.unpack_from("<Hh", d, off)
            size = struct.unpack_from("<Q", d, off + 16)[0]
            direct = list(struct.unpack_from("<12q", d, off + 112))
            ind = list(struct.unpack_from("<3q", d, off + 208))
            daddr_off = off + 112
        else:
            mode, nlink = struct.unpack_from("<Hh", d, off)
            size = struct.unpack_from("<Q", d, off + 8)[0]
            direct = list(struct.unpack_from("<12i", d, off + 40))
            ind = list(struct.unpack_from("<3i", d, off + 88))
            daddr_off = off + 40
        return {"mode": mode, "nlink": nlink, "size": size, "direct": direct,
                "ind": ind, "daddr_off": daddr_off}

    def _ptrs(self, addr):
        fmt = "<%d%s" % (self.nindir, "q" if self.ufs2 else "i")
        return list(struct.unpack_from(fmt, self.data, addr * self.fsize))

    def block_addr(self, ino, lbn):
        """The fragment address of logical block lbn (0 for a hole)."""
        ip = self.inode(ino)
        if lbn < 12:
            return ip["direct"][lbn]
        lbn -= 12
        span = 1
        for level in range(3):
            span *= self.nindir
            if lbn < span:
                addr = ip["ind"][level]
                for _ in range(level + 1):
                    if addr == 0:
                        return 0
                    span //= self.nindir
                    addr = self._ptrs(addr)[lbn // span]
                    lbn %= span
                return addr
            lbn -= span
        raise ValueError("beyond triple indirection")

    def read(self, ino):
        ip = self.inode(ino)
        out = bytearray()
        n = (ip["size"] + self.bsize - 1) // self.bsize
        for lbn in range(n):
            want = min(self.bsize, ip["size"] - lbn * self.bsize)
            a = self.block_addr(ino, lbn)
            if a == 0:
                out += bytes(want)
            else:
                out += self.data[a * self.fsize:a * self.fsize + want]
        return bytes(out)

    def lookup(self, path):
        ino = 2
        for name in [p for p in path.split("/") if p]:
            d = self.read(ino)
            found = None
            off = 0
            while off < len(d):
                e_ino, reclen, typ, namlen = struct.unpack_from("<IHBB", d, off)
                if reclen == 0:
                    break
                if e_ino and d[off + 8:off + 8 + namlen].decode() == name:
                    found = e_ino
                    break
                off += reclen
            if found is None:
                raise KeyError(path)
            ino = found
        return ino
