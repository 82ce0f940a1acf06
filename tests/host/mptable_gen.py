#!/usr/bin/env python3
"""MP tables for the host tests, encoded with struct from the table layout:
the floating pointer (16 bytes), the configuration table header (44) and
its entries (processor 20, bus, I/O APIC, I/O and local interrupt 8 each).
Writes a C++ file of low-memory images: each a list of (address, bytes)."""

import argparse
import struct

PROC, BUS, IOAPIC, IOINT, LINT = range(5)
INT, NMI, SMI, EXTINT = range(4)


def cksum_fix(data, at):
    """Sets byte `at` so that the bytes sum to 0."""
    b = bytearray(data)
    b[at] = (-sum(b)) & 0xFF
    return bytes(b)


def mpfps(pap, config=0, imcr=False, spec_rev=4):
    raw = struct.pack("<4sIBBBBBBBB", b"_MP_", pap, 1, spec_rev, 0, config,
                      0x80 if imcr else 0, 0, 0, 0)
    return cksum_fix(raw, 10)


def proc(apic_id, enabled=True, boot=False):
    flags = (1 if enabled else 0) | (2 if boot else 0)
    return struct.pack("<BBBBIIII", PROC, apic_id, 0x14, flags, 0x663, 0x781ABFD, 0, 0)


def bus(bus_id, name):
    return struct.pack("<BB6s", BUS, bus_id, name.ljust(6).encode())


def ioapic(apic_id, addr, enabled=True):
    return struct.pack("<BBBBI", IOAPIC, apic_id, 0x11, 1 if enabled else 0, addr)


def ioint(itype, flags, src_bus, src_irq, dst, pin):
    return struct.pack("<BBHBBBB", IOINT, itype, flags, src_bus, src_irq, dst, pin)


def lint(itype, flags, src_bus, src_irq, dst, lintin):
    return struct.pack("<BBHBBBB", LINT, itype, flags, src_bus, src_irq, dst, lintin)


def mpct(entries, count=None, length=None, lapic=0xFEE00000):
    body = b"".join(entries)
    hdr = struct.pack("<4sHBB8s12sIHHIHBB", b"PCMP",
                      44 + len(body) if length is None else length, 4, 0,
                      b"KESTOVA ", b"MPTEST      ", 0, 0,
                      len(entries) if count is None else count, lapic, 0, 0, 0)
    assert len(hdr) == 44
    return cksum_fix(hdr + body, 7)


def table_image(entries, fps_at=0xF0010, table_at=0xF1000, **kw):
    return [(fps_at, mpfps(table_at)), (table_at, mpct(entries, **kw))]


BASE_ISA = [proc(0, boot=True), bus(0, "ISA"), ioapic(2, 0xFEC00000),
            ioint(EXTINT, 0, 0, 0, 2, 0)]

# The bus-type table's names, then one it does not list.
BUS_NAMES = ["CBUS", "CBUSII", "EISA", "FUTURE", "INTERN", "ISA", "MBI", "MBII", "MCA",
             "MPI", "MPSA", "NUBUS", "PCI", "PCMCIA", "TC", "VL", "VME", "XPRESS", "FOOBAR",
             "ISA  X"]

IMAGES = {
    # ISA IRQ 9 on pin 20, IRQ 0 on pin 2 after pin 0 became ExtINT, and an
    # ISA entry with flags 0x0f (level, active-low); LINT0 ExtINT, LINT1 NMI.
    "isa9_pin20": table_image(BASE_ISA + [
        ioint(INT, 0, 0, 0, 2, 2), ioint(INT, 0, 0, 9, 2, 20),
        ioint(INT, 0x0F, 0, 4, 2, 4), ioint(INT, 0, 0, 1, 2, 1),
        lint(EXTINT, 0, 0, 0, 0xFF, 0), lint(NMI, 0, 0, 0, 0xFF, 1),
        lint(INT, 0, 0, 7, 0xFF, 1)]),
    "default1": [(0xF0000, mpfps(0, config=1))],
    "default5": [(0xF0000, mpfps(0, config=5, imcr=True))],
    # Two I/O APICs: a destination 0xff is ambiguous; missing and too high
    # destinations are skipped.
    "two_ioapics": table_image([
        proc(0, boot=True), bus(0, "ISA"), ioapic(0, 0xFEC00000),
        ioapic(2, 0xFEC01000), ioint(INT, 0, 0, 5, 0xFF, 5),
        ioint(INT, 0, 0, 6, 7, 6), ioint(INT, 0, 0, 6, 40, 6),
        ioint(INT, 0, 0, 3, 2, 3), bus(1, "XPRESS")]),
    # PCI bus 0 and ISA bus 1; the device in slot 3 interrupts on pin B.
    "pci_slot3": table_image([
        proc(0, boot=True), bus(0, "PCI"), bus(1, "ISA"), ioapic(2, 0xFEC00000),
        ioint(EXTINT, 0, 1, 0, 2, 0), ioint(INT, 0, 1, 4, 2, 4),
        ioint(INT, 0x0F, 0, (3 << 2) | 1, 2, 19),
        ioint(INT, 0, 0, (3 << 2) | 1, 2, 18)]),
    # The entry count says 3, the base table length holds one entry; the
    # table ends where low memory ends.
    "count_past_length": table_image(
        [proc(0, boot=True)], table_at=0x100000 - 64, count=3, length=44 + 20),
    # An interrupt from bus 5 in a table whose highest bus id is 0.
    "bus_above_max": table_image(BASE_ISA + [ioint(INT, 0, 5, 3, 2, 3)]),
    # Polarity code 2 is refused.
    "bad_flags": table_image(BASE_ISA + [ioint(INT, 0x02, 0, 3, 2, 3)]),
    # One bus of every name of the bus-type table (buses 1 to 18) and two
    # unlisted ones (19, and 20 which differs from "ISA   " in its sixth
    # character only), each with a vectored entry, level and active-high.
    "bus_names": table_image(BASE_ISA + [bus(i + 1, n) for i, n in enumerate(BUS_NAMES)] +
                             [ioint(INT, 0x0D, i + 1, 5, 2, 5) for i in range(len(BUS_NAMES))]),
    # An extended BIOS data area below the last kilobyte of base memory.
    "ebda_low": [(0x40E, struct.pack("<H", 0x9000)), (0x90000, mpfps(0xF1000)),
                 (0xF1000, mpct(BASE_ISA))],
    # No extended BIOS data area: the last kilobyte of 639 KB of base memory.
    "basemem_top": [(0x40E, struct.pack("<H", 0)), (0x9F800, mpfps(0xF1000)),
                    (0xF1000, mpct(BASE_ISA))],
    "default6": [(0xF0000, mpfps(0, config=6))],
    "default7": [(0xF0000, mpfps(0, config=7))],
    # A configuration table at 1 MB, one whose header runs past it, one
    # whose length does.
    "pap_high": [(0xF0010, mpfps(0x100000))],
    "header_high": [(0xF0010, mpfps(0xFFFF0))],
    "end_high": [(0xF0010, mpfps(0xFFFC0)), (0xFFFC0, mpct([], length=0x100))],
    # The floating pointer in the last 16 bytes of the BIOS area.
    "top_of_rom": [(0xFFFF0, mpfps(0xF1000)), (0xF1000, mpct(BASE_ISA))],
    # A floating pointer off the 16-byte grid is not found.
    "unaligned": [(0xF0008, mpfps(0xF1000)),
                  (0xF1000, mpct([proc(0, boot=True)]))],
    # In the extended BIOS data area (segment 0x9fc0 at 0x40e).
    "ebda": [(0x40E, struct.pack("<H", 0x9FC0)), (0x9FC00, mpfps(0xF1000)),
             (0xF1000, mpct(BASE_ISA))],
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    out = ["// Written by tests/host/mptable_gen.py; do not edit.",
           '#include "mptable_images.h"', ""]
    names = []
    for name, chunks in IMAGES.items():
        for i, (_, data) in enumerate(chunks):
            out.append("static const unsigned char %s_%d[] = {%s};" % (
                name, i, ", ".join("0x%02x" % b for b in data)))
        out.append("static const MpChunk %s_chunks[] = {%s};" % (name, ", ".join(
            "{0x%x, %s_%d, %d}" % (pa, name, i, len(data))
            for i, (pa, data) in enumerate(chunks))))
        names.append(name)
    out.append("const MpImage mp_images[] = {")
    for name in names:
        out.append('    {"%s", %s_chunks, %d},' % (name, name, len(IMAGES[name])))
    out.append("    {nullptr, nullptr, 0},")
    out.append("};")
    with open(args.out, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
