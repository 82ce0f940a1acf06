#!/usr/bin/env python3
"""Seeds for the MP-table and SMBIOS fuzzers: every configuration table of
tests/host/mptable_gen.py behind a control byte, two default
configurations, and a small SMBIOS structure table behind its count.
  apic_seeds.py MPTABLE_DIR SMBIOS_DIR"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host"))
import mptable_gen  # noqa: E402


def smbios_struct(stype, formatted, strings):
    body = struct.pack("<BBH", stype, 4 + len(formatted), 0) + bytes(formatted)
    body += b"".join(s.encode() + b"\0" for s in strings) or b"\0"
    return body + b"\0"


def main():
    mpdir, smdir = sys.argv[1], sys.argv[2]
    os.makedirs(mpdir, exist_ok=True)
    os.makedirs(smdir, exist_ok=True)
    for name, chunks in mptable_gen.IMAGES.items():
        for _, data in chunks:
            if data[:4] == b"PCMP":
                with open(os.path.join(mpdir, name), "wb") as f:
                    f.write(b"\x01" + data)
    for cfg in (5, 6):
        with open(os.path.join(mpdir, "default%d" % cfg), "wb") as f:
            f.write(bytes([0x80 | 0x40 | (cfg << 4)]))
    structs = [smbios_struct(0, [1, 2, 0, 0, 3, 0], ["V", "1.0", "01/01/2026"]),
               smbios_struct(1, [1, 2, 0, 3], ["M", "P", "S"]),
               smbios_struct(2, [1, 0, 0, 2, 0, 0, 3], ["B", "S", "L"]),
               smbios_struct(11, [2], ["A", "B"]),
               smbios_struct(17, [0] * 8 + [0x00, 0x82] + [0] * 14, []),
               smbios_struct(127, [], [])]
    with open(os.path.join(smdir, "tables"), "wb") as f:
        f.write(struct.pack("<H", len(structs)) + b"".join(structs))
    # The BIOS32 directory, PnP header and VPD block mode (the count's top
    # bit): the bytes end where the BIOS area ends. A BIOS32 directory of
    # one paragraph, a VPD block, and a PnP header in the last paragraph,
    # whose fields run past the area.
    d32 = bytearray(b"_32_" + struct.pack("<I", 0xf1000) + bytes([0, 1, 0]) + bytes(5))
    d32[10] = (-sum(d32)) & 0xff
    vpd = b"\0\0VPD" + bytes(35) + b"KESTOVA" + bytes(3)
    pnp = bytearray(b"$PnP" + bytes([0x10, 33]) + bytes(27))
    pnp[8] = (-sum(pnp)) & 0xff
    cut = bytearray(b"$PnP" + bytes([0x10, 16]) + bytes(10))   # claims 16 bytes
    cut[8] = (-sum(cut)) & 0xff
    body = bytes(d32) + vpd.ljust(64, b"\0")
    for name, tail in (("bios_whole", bytes(pnp)), ("bios_cut", bytes(cut))):
        img = body + bytes((-len(body) - len(tail)) % 16) + tail
        with open(os.path.join(smdir, name), "wb") as f:
            f.write(struct.pack("<H", 0x8000) + img)


if __name__ == "__main__":
    main()
