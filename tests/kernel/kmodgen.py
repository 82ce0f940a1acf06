#!/usr/bin/env python3
"""Module images for the kernel linker's tests, written with struct.

  common IN OUT SYMBOL SIZE   turn an undefined dynamic symbol of a module
                              into a common one of SIZE bytes (the host
                              linker keeps no commons in shared objects)
  strip IN OUT                the module without section headers
  debugger_symbols(path)      used by run.py: a module whose full symbol
                              table is rewritten (below)
  bad(path) / hints(...)      used by run.py: malformed variants of a good
                              module, one per row, and hints files

Each malformed row: (name, errno, message the kernel must print, image)."""

import struct
import sys

ENOENT, ENOEXEC = 2, 8
PT_NULL, PT_LOAD, PT_DYNAMIC, PT_INTERP = 0, 1, 2, 3
DT = dict(NULL=0, PLTRELSZ=2, HASH=4, STRTAB=5, SYMTAB=6, RELAENT=9,
          STRSZ=10, SYMENT=11, REL=17, RELSZ=18, RELENT=19, PLTREL=20,
          TEXTREL=22, FLAGS=30)
SHN_COMMON = 0xfff2


class Elf:
    def __init__(self, data):
        self.d = bytearray(data)
        (self.phoff,) = struct.unpack_from("<I", self.d, 28)
        (self.phnum,) = struct.unpack_from("<H", self.d, 44)

    def phdrs(self):
        for i in range(self.phnum):
            off = self.phoff + 32 * i
            yield off, list(struct.unpack_from("<8I", self.d, off))

    def set_phdr(self, off, ph):
        struct.pack_into("<8I", self.d, off, *ph)

    def loads(self):
        return [(o, p) for o, p in self.phdrs() if p[0] == PT_LOAD]

    def offset_of(self, vaddr):
        for _, p in self.loads():
            if p[2] <= vaddr < p[2] + p[4]:
                return vaddr - p[2] + p[1]
        raise ValueError("address 0x%x not in the file" % vaddr)

    def dynamic(self):
        """(file offset of each entry, tag, value)."""
        for _, p in self.phdrs():
            if p[0] == PT_DYNAMIC:
                off = p[1]
                while True:
                    tag, val = struct.unpack_from("<iI", self.d, off)
                    yield off, tag, val
                    if tag == 0:
                        return
                    off += 8

    def dyn(self, tag):
        for off, t, v in self.dynamic():
            if t == DT[tag]:
                return off, v
        raise KeyError(tag)

    def set_dyn(self, tag, value):
        off, _ = self.dyn(tag)
        struct.pack_into("<I", self.d, off + 4, value & 0xffffffff)

    def retag_dyn(self, old, new, value):
        """An entry the loader ignores, made into another tag."""
        off, _ = self.dyn(old)
        struct.pack_into("<iI", self.d, off, DT[new], value & 0xffffffff)

    def symbols(self):
        _, symtab = self.dyn("SYMTAB")
        _, hashaddr = self.dyn("HASH")
        nchain = struct.unpack_from("<I", self.d, self.offset_of(hashaddr) + 4)[0]
        _, strtab = self.dyn("STRTAB")
        base, strs = self.offset_of(symtab), self.offset_of(strtab)
        for i in range(nchain):
            off = base + 16 * i
            name, value, size, info, other, shndx = struct.unpack_from(
                "<IIIBBH", self.d, off)
            end = self.d.index(b"\0", strs + name)
            yield off, self.d[strs + name:end].decode(), (name, value, size,
                                                         info, other, shndx)


def make_common(src, dst, symbol, size):
    e = Elf(open(src, "rb").read())
    for off, name, s in e.symbols():
        if name == symbol:
            struct.pack_into("<IIIBBH", e.d, off, s[0], 0, size, 0x11, 0,
                             SHN_COMMON)
            break
    else:
        sys.exit("no symbol %s in %s" % (symbol, src))
    open(dst, "wb").write(e.d)


def strip(src, dst):
    """The module without section headers: only what its segments hold."""
    e = Elf(open(src, "rb").read())
    end = max(p[1] + p[4] for _, p in e.loads())
    end = max(end, e.phoff + 32 * e.phnum)
    struct.pack_into("<I", e.d, 32, 0)          # e_shoff
    struct.pack_into("<HHH", e.d, 46, 0, 0, 0)  # e_shentsize, e_shnum, e_shstrndx
    open(dst, "wb").write(e.d[:end])


def full_symtab(e):
    """(file offset of each .symtab entry, its name) from the section
    headers."""
    (shoff,) = struct.unpack_from("<I", e.d, 32)
    (shnum,) = struct.unpack_from("<H", e.d, 48)
    shdrs = [struct.unpack_from("<10I", e.d, shoff + 40 * i) for i in range(shnum)]
    for sh in shdrs:
        if sh[1] == 2:  # SHT_SYMTAB
            strs = shdrs[sh[6]][4]
            for off in range(sh[4], sh[4] + sh[5], 16):
                (name,) = struct.unpack_from("<I", e.d, off)
                end = e.d.index(b"\0", strs + name)
                yield off, e.d[strs + name:end].decode()
            return
    raise ValueError("no symbol table")


def debugger_symbols(path):
    """The module with its full symbol table changed where only the
    debugger's lookups read it (relocation uses the dynamic table):
    "kld_c_ptr_hz" moved onto "kld_c_fn", a later symbol at the same
    address; the blank-named entry before "_DYNAMIC" renamed to it and
    made undefined, so the first entry of that name is one no lookup may
    accept; "__start_set_sysctl_set" made common, a set start of value 0."""
    e = Elf(open(path, "rb").read())
    syms = list(full_symtab(e))
    at = {name: off for off, name in syms}
    fn_value = struct.unpack_from("<I", e.d, at["kld_c_fn"] + 4)[0]
    struct.pack_into("<I", e.d, at["kld_c_ptr_hz"] + 4, fn_value)
    dyn = at["_DYNAMIC"]
    blank = [off for off, name in syms if name == "" and 0 < off < dyn][-1]
    name_word = struct.unpack_from("<I", e.d, dyn)[0]
    struct.pack_into("<IIIBBH", e.d, blank, name_word, 0, 0, 0x10, 0, 0)
    off = at["__start_set_sysctl_set"]
    struct.pack_into("<IIBBH", e.d, off + 4, 4, 4, 0x11, 0, SHN_COMMON)
    return bytes(e.d)


def bad(path):
    """Malformed variants of the module at path, one per row."""
    good = open(path, "rb").read()
    rows = []

    def row(name, err, msg, mutate):
        e = Elf(good)
        mutate(e)
        rows.append((name, err, msg, bytes(e.d)))

    def other_phdr(e):
        """A header that is neither a segment nor the dynamic one."""
        for off, p in e.phdrs():
            if p[0] not in (PT_LOAD, PT_DYNAMIC):
                return off, p
        raise ValueError("no spare program header")

    def retype_spare(e, t):
        off, p = other_phdr(e)
        p[0] = t
        if t == PT_LOAD:
            p[1], p[2], p[4], p[5] = 0, 0x100000, 0, 0x1000
        e.set_phdr(off, p)

    def seg(e, i, **kw):
        off, p = e.loads()[i]
        names = ["type", "offset", "vaddr", "paddr", "filesz", "memsz"]
        for k, v in kw.items():
            p[names.index(k)] = v & 0xffffffff
        e.set_phdr(off, p)

    def dyn_retype(e, t):
        for off, p in e.phdrs():
            if p[0] == PT_DYNAMIC:
                p[0] = t
                e.set_phdr(off, p)

    def first_rel(e):
        _, rel = e.dyn("REL")
        return e.offset_of(rel)

    def set_rel(e, r_offset=None, rtype=None):
        off = first_rel(e)
        o, info = struct.unpack_from("<II", e.d, off)
        if r_offset is not None:
            o = r_offset
        if rtype is not None:
            info = (info & ~0xff) | rtype
        struct.pack_into("<II", e.d, off, o, info)

    def named_symbol(e):
        for off, name, s in e.symbols():
            if name:
                return off, s
        raise ValueError("no named symbol")

    def name_past(e):
        off, s = named_symbol(e)
        _, strsz = e.dyn("STRSZ")
        struct.pack_into("<I", e.d, off, strsz + 16)

    def nbucket(e):
        _, h = e.dyn("HASH")
        struct.pack_into("<I", e.d, e.offset_of(h), 0x40000000)

    def bad_magic(e):
        e.d[1] = ord("X")

    def layout(e):
        e.d[4] = 2

    def big_endian(e):
        e.d[5] = 2

    def ident_version(e):
        e.d[6] = 2

    def header_version(e):
        struct.pack_into("<I", e.d, 20, 2)

    def relocatable(e):
        struct.pack_into("<H", e.d, 16, 1)

    def machine(e):
        struct.pack_into("<H", e.d, 18, 62)

    def phentsize(e):
        struct.pack_into("<H", e.d, 42, 40)

    size = len(good)
    row("magic", ENOEXEC, None, bad_magic)
    row("layout", ENOEXEC, "kldload: Unsupported file layout", layout)
    row("big_endian", ENOEXEC, "kldload: Unsupported file layout", big_endian)
    row("ident_version", ENOEXEC, "kldload: Unsupported file version",
        ident_version)
    row("header_version", ENOEXEC, "kldload: Unsupported file version",
        header_version)
    row("relocatable", ENOEXEC, "kldload: Unsupported file type", relocatable)
    row("machine", ENOEXEC, "kldload: Unsupported machine", machine)
    row("phentsize", ENOEXEC, "kldload: Unreadable program headers", phentsize)
    row("third_load", ENOEXEC, "kldload: Too many sections",
        lambda e: retype_spare(e, PT_LOAD))
    row("interp", ENOEXEC, "kldload: Unsupported file type",
        lambda e: retype_spare(e, PT_INTERP))
    row("no_dynamic", ENOEXEC, "kldload: Object is not dynamically-linked",
        lambda e: dyn_retype(e, PT_NULL))
    row("one_load", ENOEXEC, "kldload: Too few sections",
        lambda e: e.set_phdr(e.loads()[1][0], [PT_NULL] + e.loads()[1][1][1:]))
    row("filesz_over_memsz", ENOEXEC,
        "kldload: Segment larger in the file than in memory",
        lambda e: seg(e, 1, filesz=e.loads()[1][1][5] + 1))
    row("segment_past_file", ENOEXEC, "kldload: Segment outside the file",
        lambda e: seg(e, 1, offset=size - 4))
    row("segment_wraps", ENOEXEC, "kldload: Segment wraps",
        lambda e: seg(e, 1, vaddr=0xfffff000, memsz=0x2000, filesz=0))
    row("first_past_second", ENOEXEC, "kldload: Segments out of order",
        lambda e: seg(e, 0, memsz=e.loads()[1][1][2] + e.loads()[1][1][5] + 0x2000))
    # Entry sizes other than the records the loader reads, and a
    # procedure-linkage form that is neither REL nor RELA.
    row("syment", ENOEXEC, None, lambda e: e.set_dyn("SYMENT", 24))
    row("relent", ENOEXEC, None, lambda e: e.set_dyn("RELENT", 12))
    row("relaent", ENOEXEC, None, lambda e: e.retag_dyn("TEXTREL", "RELAENT", 8))
    row("pltrel", ENOEXEC, None, lambda e: e.retag_dyn("FLAGS", "PLTREL", 5))
    row("hash_outside", ENOEXEC, "kldload: Hash table outside the image",
        lambda e: e.set_dyn("HASH", 0x7fff0000))
    row("huge_nbucket", ENOEXEC, "kldload: Hash table outside the image",
        nbucket)
    row("strtab_outside", ENOEXEC, "kldload: String table outside the image",
        lambda e: e.set_dyn("STRSZ", 0x10000000))
    row("symtab_outside", ENOEXEC, "kldload: Symbol table outside the image",
        lambda e: e.set_dyn("SYMTAB", 0xfffffff0))
    row("name_past_strtab", ENOEXEC,
        "kldload: Symbol name outside the string table", name_past)
    row("reltab_outside", ENOEXEC,
        "kldload: Relocation table outside the image",
        lambda e: e.set_dyn("RELSZ", 0x7ffffff8))
    row("reloc_outside", ENOEXEC, "kldload: Relocation outside the image",
        lambda e: set_rel(e, r_offset=0x7ffffff0))
    row("reloc_copy", ENOENT, "kldload: unexpected R_COPY relocation",
        lambda e: set_rel(e, rtype=5))
    row("reloc_unknown", ENOENT, "kldload: unexpected relocation type 42",
        lambda e: set_rel(e, rtype=42))
    return rows


def hints_record(name, version, filename, start):
    """A kind-3 record placed at file offset start."""
    body = struct.pack("<I", 3) + bytes([len(name)]) + name.encode()
    # padding up to a multiple of 4 counted from the start of the file
    pos = start + 4 + len(body)
    body += b"\0" * ((-pos) % 4)
    body += struct.pack("<I", version) + bytes([len(filename)]) + filename.encode()
    return struct.pack("<I", len(body)) + body


def hints_file(records):
    out = bytearray(struct.pack("<I", 1))
    for r in records:
        if isinstance(r, bytes):
            out += r
        else:
            out += hints_record(*r, start=len(out))
    return bytes(out)


def filler(total, prefix):
    """One record of another kind that brings the file to total bytes."""
    n = total - len(prefix) - 4
    return prefix + struct.pack("<II", n, 7) + b"\0" * (n - 4)


def hints():
    """(name, module, (min, preferred, max) or None, expected file or None,
    image)."""
    rows = []
    base = [("foo", 1, "foo1.ko"), ("foo", 3, "foo3.ko"),
            ("foo", 2, "foo2.ko"), ("foo", 4, "foo4.ko"), ("b", 1, "b.ko"),
            ("ab", 1, "ab.ko"), ("abc", 1, "abc.ko"), ("abcd", 7, "abcd.ko")]
    img = hints_file(base)
    rows.append(("preferred", "foo", (1, 2, 3), "foo2.ko", img))
    rows.append(("no_range_first", "foo", None, "foo1.ko", img))
    rows.append(("highest_in_range", "foo", (1, 5, 3), "foo3.ko", img))
    rows.append(("above_range_never", "foo", (5, 6, 9), None, img))
    for n, v in (("b", 1), ("ab", 1), ("abc", 1), ("abcd", 7)):
        rows.append(("padding_%d" % len(n), n, (v, v, v), n + ".ko", img))
    rows.append(("prefix_only", "fo", None, None, img))
    other = struct.pack("<II", 8, 1) + b"xxxx"
    rows.append(("other_kind_skipped", "b", None, "b.ko",
                 hints_file([other, ("b", 1, "b.ko")])))
    # A record longer than what is left of the file ends the walk.
    past = struct.pack("<II", 4096, 3)
    rows.append(("record_past_file", "b", None, None,
                 hints_file([past, ("b", 1, "b.ko")])))
    # A name longer than its own record ends the walk.
    short = struct.pack("<IIB", 6, 3, 40) + b"b"
    rows.append(("name_past_record", "b", None, None,
                 hints_file([short, ("b", 1, "b.ko")])))
    trunc = hints_file([("b", 1, "b.ko")])
    rows.append(("file_name_cut", "b", None, None, trunc[:-1]))
    rows.append(("version_mismatch", "b", None, None,
                 struct.pack("<I", 2) + trunc[4:]))
    rec = hints_file([("big", 1, "big.ko")])
    rows.append(("size_102400", "big", None, "big.ko", filler(102400, rec)))
    rows.append(("size_102401", "big", None, None, filler(102401, rec)))
    return rows


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "common":
        make_common(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    elif len(sys.argv) == 4 and sys.argv[1] == "strip":
        strip(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
