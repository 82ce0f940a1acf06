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


if __name__ == "__main__":
    main()
