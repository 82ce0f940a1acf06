#!/usr/bin/env python3
"""Writes a linked kernel's symbol area in place: into its section .ksym,
the byte count of the ELF symbol table, the table, the byte count of its
string table and the strings (little-endian 32-bit counts), then zeros."""

import struct
import sys


def sections(elf):
    shoff, = struct.unpack_from("<I", elf, 32)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 46)
    secs = [struct.unpack_from("<10I", elf, shoff + i * shentsize) for i in range(shnum)]
    names = secs[shstrndx]
    def name(s):
        start = names[4] + s[0]
        return elf[start:elf.index(b"\0", start)].decode()
    return secs, name


def main():
    path = sys.argv[1]
    with open(path, "rb") as f:
        elf = f.read()
    secs, name = sections(elf)
    symtab = [s for s in secs if s[1] == 2]  # SHT_SYMTAB
    area = [s for s in secs if name(s) == ".ksym"]
    if len(symtab) != 1 or len(area) != 1:
        sys.exit("ksymblob: %s lacks its symbol table or .ksym" % path)
    sym, strs, area = symtab[0], secs[symtab[0][6]], area[0]
    blob = (struct.pack("<I", sym[5]) + elf[sym[4]:sym[4] + sym[5]] +
            struct.pack("<I", strs[5]) + elf[strs[4]:strs[4] + strs[5]])
    if len(blob) > area[5]:
        sys.exit("ksymblob: %d bytes of symbols do not fit the %d of .ksym "
                 "(sys/conf/ldscript.i386)" % (len(blob), area[5]))
    with open(path, "r+b") as f:
        f.seek(area[4])
        f.write(blob + bytes(area[5] - len(blob)))


if __name__ == "__main__":
    main()
