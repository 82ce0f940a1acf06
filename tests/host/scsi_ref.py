#!/usr/bin/env python3
"""The SCSI layer's tables typed again here: the additional-sense codes the
table holds with the recovery each asks for (from the default row action
and its exceptions), the sense-key rows, the disk driver's quirk rows, and
READ/WRITE CDBs of a reference encoder. Written as C++ tables for the host
tests to compare the kernel's with."""
import argparse
import random
import struct

# ASC: ASCQs (ranges inclusive) of the rows of the table.
ASC_KEYS = """
00:00-06,11-17 01:00 02:00 03:00-02 04:00-08 05:00 06:00 07:00 08:00-03
09:00-04 0a:00 0b:00-02 0c:00-0a 10:00 11:00-11 12:00 13:00 14:00-06
15:00-02 16:00-04 17:00-09 18:00-07 19:00-03 1a:00 1b:00 1c:00-02 1d:00
1e:00 1f:00 20:00 21:00-01 22:00 24:00 25:00 26:00-04 27:00-05 28:00-01
29:00-06 2a:00-03 2b:00 2c:00-04 2d:00 2f:00 30:00-09 31:00-01 32:00-01
33:00 34:00 35:00-04 36:00 37:00 39:00 3a:00-02 3b:00-0f,11-16 3d:00
3e:00-04 3f:00-03 40:00,80,ff 41:00 42:00 43:00 44:00 45:00 46:00 47:00-01
48:00 49:00 4a:00 4b:00 4c:00 4d:00,ff 4e:00 50:00-02 51:00 52:00 53:00-02
54:00 55:00-01 57:00 58:00 59:00 5a:00-03 5b:00-03 5c:00-02 5d:00,ff
5e:00-04 60:00 61:00-02 62:00 63:00-01 64:00-01 65:00 66:00-03 67:00-07
68:00 69:00-02 6a:00 6b:00-02 6c:00 6d:00 6e:00 6f:00-05 70:00,ff 71:00,ff
72:00-04 73:00-05
"""

DEFAULT = 0x10905
RANGE_ROWS = [(0x40, 0xff), (0x4d, 0xff), (0x70, 0xff), (0x71, 0xff)]

# Action: rows, as the error-action table lists them.
EXCEPTIONS = [
    (0x0, "00/00 00/12 00/13 00/15"),
    (0x800, "0c/01 16/03 17/00-17/09 18/00-18/07 1e/00 5c/01"),
    (0x20800, "1d/00"),
    (0x20806, "04/03 25/00 28/00 28/01 29/00 3a/00 3a/01 3a/02 64/00"),
    (0x2080d, "27/00-27/05"),
    (0x20810, "00/11 00/16 04/04-04/08"),
    (0x20816, "20/00 21/00 21/01 22/00 24/00 26/00-26/04"),
    (0x2081c, "0a/00 3b/0d 55/01 63/01 73/02"),
    (0x30106, "04/02"),
    (0x40305, "04/00"),
    (0x40310, "04/01"),
    (0x10d05, "40/ff 4d/ff 70/ff 71/ff"),
]

SENSE_KEYS = [
    (0x0, "NO SENSE", 0x0), (0x1, "RECOVERED ERROR", 0x800),
    (0x2, "NOT READY", 0x40310), (0x3, "MEDIUM ERROR", 0x10905),
    (0x4, "HARDWARE FAILURE", 0x10905), (0x5, "ILLEGAL REQUEST", 0x20816),
    (0x6, "UNIT ATTENTION", 0x20806), (0x7, "DATA PROTECT", 0x2080d),
    (0x8, "BLANK CHECK", 0x2081c), (0x9, "Vendor Specific", 0x20805),
    (0xa, "COPY ABORTED", 0x20805), (0xb, "ABORTED COMMAND", 0x10905),
    (0xc, "EQUAL", 0x0), (0xd, "VOLUME OVERFLOW", 0x20805),
    (0xe, "MISCOMPARE", 0x0), (0xf, "RESERVED", 0x20805),
]

# type/media (1 removable, 2 fixed) | vendor | product | revision | quirks
DA_QUIRKS = """
0/1|FUJITSU|M2513A|*|1
7/1|FUJITSU|M2513A|*|1
0/2|FUJITSU|M2954*|*|1
0/2|MICROP|2217*|*|1
0/2|MICROP|2112*|*|1
0/2|NEC|D3847*|*|1
0/2|QUANTUM|MAVERICK 540S|*|1
0/2|QUANTUM|LPS525S|*|1
0/2|QUANTUM|LPS540S|*|1
0/2|QUANTUM|VIKING 4*|*|2
0/2|QUANTUM|VIKING 2*|*|2
0/2|CONNER|CP3500*|*|1
0/2|COMPAQ|RAID*|*|1
0/1|EXATEL|i-BEAD10*|*|1
0/1|Generic*|USB Flash Disk*|*|1
0/1|CREATIVE|NOMAD_MUVO|*|5
0/1|JUNGSOFT|NEXDISK*|*|1
0/1|FreeDik*|Mini Data Drive|*|1
0/1|SigmaTel|MSCN|*|5
0/1|NEUROS|dig. audio comp.|*|1
0/1|SEAGRAND|NP-900*|*|5
0/1|iRiver|iFP*|*|1
0/1|FL|Nex*|*|1
0/1|ACTIONS*|USB DISK*|*|1
0/1|TEAC|FD-05*|*|1
0/1|Kingston|DataTraveler II+|*|1
0/1|Motorola|Motorola Phone|*|1
0/1|GENERIC|USB DISK DEVICE|*|1
0/1|USB2.0*|(FS) FLASH DISK*|*|1
0/1|USB-DISK|FreeDik-FlashUsb|*|1
0/1|Kingston|DataTraveler 2.0|*|1
0/1|CREATIVE|MuVo Slim|*|5
0/1|Generic*|MUSIC DISK|*|1
0/1|SanDisk|Micro Cruzer|*|1
0/1|TOSHIBA|TransMemory|*|1
0/1|*|USB DISK*|*|1
0/1|Generic*|STORAGE DEVICE*|*|1
0/1|CAMERA*|4MP-9J6*|*|1
0/1|iriver|H10*|*|1
"""


def asc_keys():
    keys = []
    for word in ASC_KEYS.split():
        asc, qs = word.split(":")
        for part in qs.split(","):
            lo, _, hi = part.partition("-")
            for q in range(int(lo, 16), int(hi or lo, 16) + 1):
                keys.append((int(asc, 16), q))
    return keys


def exception_map():
    out = {}
    for action, rows in EXCEPTIONS:
        for item in rows.split():
            lo, _, hi = item.partition("-")
            a, q = (int(x, 16) for x in lo.split("/"))
            q_hi = int(hi.split("/")[1], 16) if hi else q
            for qq in range(q, q_hi + 1):
                out[(a, qq)] = action
    return out


def rw_cdb(read, min_size, lba, count, byte2):
    """The READ/WRITE CDB of the first form that is at least min_size and
    holds the request."""
    # A zero count cannot be said in six bytes (there it means 256).
    if min_size < 10 and lba < (1 << 21) and 0 < count < 256 and byte2 == 0:
        op = 0x08 if read else 0x0a
        return bytes([op, (lba >> 16) & 0x1f, (lba >> 8) & 0xff, lba & 0xff, count, 0])
    if min_size < 12 and count < 65536 and lba < (1 << 32):
        return struct.pack(">BBIBHB", 0x28 if read else 0x2a, byte2, lba, 0, count, 0)
    if min_size < 16 and lba < (1 << 32):
        return struct.pack(">BBIIBB", 0xa8 if read else 0xaa, byte2, lba, count, 0, 0)
    return struct.pack(">BBQIBB", 0x88 if read else 0x8a, byte2, lba, count, 0, 0)


def rw_cases():
    # The documented corners, then a spread of random requests.
    cases = [
        (1, 6, 0, 256, 0), (0, 6, 1 << 32, 1, 0), (1, 12, 5, 100, 0),
        (1, 6, (1 << 21) - 1, 255, 0), (1, 6, 1 << 21, 1, 0), (1, 6, 0, 1, 0x10),
        (0, 10, 0, 1, 0), (1, 6, (1 << 32) - 1, 65535, 0), (1, 6, 7, 65536, 0),
        (0, 16, 0, 1, 0), (1, 11, 0, 1, 0), (1, 13, 9, 1 << 20, 0), (0, 6, 1, 0, 0),
        (1, 12, (1 << 32) - 1, 0xffffffff, 0), (1, 6, (1 << 40) + 3, 8, 4),
    ]
    rng = random.Random(9)
    for _ in range(200):
        lba = rng.choice([rng.randrange(1 << 21), rng.randrange(1 << 32),
                          rng.randrange(1 << 48)])
        count = rng.choice([rng.randrange(256), rng.randrange(65536),
                            rng.randrange(1 << 32)])
        cases.append((rng.randrange(2), rng.choice([0, 6, 8, 10, 11, 12, 14, 16]), lba,
                      count, rng.choice([0, 0, 0, 0x08])))
    return cases


def c_str(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    keys = asc_keys()
    assert len(keys) == 323, len(keys)
    assert keys == sorted(keys) and len(set(keys)) == len(keys)
    assert keys[0] == (0, 0) and keys[-1] == (0x73, 0x05)
    exc = exception_map()
    assert all(k in keys for k in exc), [k for k in exc if k not in keys]
    out = ['#include "scsi_ref.h"', "", "const scsi_ref_asc scsi_ref_asc_rows[] = {"]
    for a, q in keys:
        out.append("    {0x%02x, 0x%02x, 0x%05x, %d}," %
                   (a, q, exc.get((a, q), DEFAULT), 1 if (a, q) in RANGE_ROWS else 0))
    out.append("};")
    out.append("const int scsi_ref_asc_count = %d;" % len(keys))
    out.append("const scsi_ref_key scsi_ref_key_rows[] = {")
    for k, text, action in SENSE_KEYS:
        out.append("    {%d, %s, 0x%05x}," % (k, c_str(text), action))
    out.append("};")
    out.append("const scsi_ref_quirk scsi_ref_da_quirks[] = {")
    rows = [l.split("|") for l in DA_QUIRKS.strip().splitlines()]
    assert len(rows) == 39
    for tm, v, p, r, q in rows:
        t, m = tm.split("/")
        out.append("    {%s, %s, %s, %s, %s, %s}," % (t, m, c_str(v), c_str(p), c_str(r), q))
    out.append("};")
    out.append("const int scsi_ref_da_quirk_count = %d;" % len(rows))
    out.append("const scsi_ref_rw scsi_ref_rw_rows[] = {")
    cases = rw_cases()
    for read, mn, lba, count, byte2 in cases:
        cdb = rw_cdb(read, mn, lba, count, byte2)
        out.append("    {%d, %d, 0x%xull, 0x%xu, %d, %d, {%s}}," %
                   (read, mn, lba, count, byte2, len(cdb), ", ".join(str(b) for b in cdb)))
    out.append("};")
    out.append("const int scsi_ref_rw_count = %d;" % len(cases))
    with open(args.out, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
