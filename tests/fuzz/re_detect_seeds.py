#!/usr/bin/env python3
"""Seeds for the model detection fuzzer: SMBIOS tables of the boards
recognised by their strings, and BIOS areas with the Kontron block and
the two signatures (re_detect_fuzz.cc gives the input layout)."""

import os
import struct
import sys


def structure(kind, formatted, strings):
    body = bytes([kind, 4 + len(formatted), 0, 0]) + bytes(formatted)
    body += b"".join(s.encode() + b"\0" for s in strings) or b"\0"
    return body + b"\0"


def board(maker, product, bios="V1", sysprod="x", mem=()):
    t = structure(0, [1, 2, 0, 0, 3] + [0] * 9, ["vendor", bios, "01/01/2026"])
    t += structure(1, [1, 2, 0, 0], ["sysmaker", sysprod])
    t += structure(2, [1, 2, 0, 0], [maker, product])
    for m in mem:
        f = [0] * 24
        f[8], f[9] = m & 0xff, m >> 8
        t += structure(17, f, [])
    return t, 3 + len(mem)


def seed(table=b"", count=0, area=b"", off=0x8000, cores=2, brand=0):
    return struct.pack("<BBHHH", cores, brand, len(table), off, count) + table + area


def bcpsys(board_id):
    b = bytearray(240)
    b[0:6] = b"BCPSYS"
    b[129:136] = b"KONTRON"
    b[145:152] = board_id.encode()
    b[154:160] = b"KV9.1\0"
    b[163:166] = b"ZAV"
    return bytes(b)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = {
        "sfc": seed(*board("Emerson Net Pwr EC", "CPCI-8xx    ")),
        "le": seed(*board("Emerson Net Pwr EC", "CPCI-8xx LE   ", mem=(4096, 4096))),
        "hs21": seed(*board("IBM", "b", "-[LJE1]-", "IBM eServer BladeCenter HS21")),
        "force": seed(*board("FORCE COMPUTERS", "CPCI-766")),
        "kontron": seed(area=bcpsys("T2495QB"), cores=4),
        "kontron_end": seed(area=bcpsys("T4740KC"), off=0xff80, brand=0x16),
        "teknor": seed(area=b"rOnKeT" + bytes([0] * 8) + bytes([3, 0, 2, 1])),
        "lqs": seed(area=b"Series-773"),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
