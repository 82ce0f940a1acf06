#!/usr/bin/env python3
"""A second transcription of the routing-engine type table and of the
watchdog period tables, typed apart from the kernel's, for
tests/host/platform_test.cc: each type's maker, model id and boot-device
table (first name, row count), and the register code each board's timer
gets for a spread of times (the first row whose seconds exceed the time,
else the last row)."""

import argparse

# type: (maker, model id, boot table's names)
TYPES = {
    0: ("tamsi", 362, "standard"),
    1: ("lqs7300", 363, "standard"),
    2: ("teknor", 314, "standard"),
    3: ("force", 335, "standard"),
    4: ("force", 374, "re4"),
    5: ("kontron", 375, "standard"),
    10: ("kontron", 427, "standard"),
    11: ("kontron", 474, "re_2000"),
    12: ("kontron", 475, "re_2000"),
    15: ("kontron", 484, "re_2000"),
    16: ("kontron", 485, "re_2000"),
    19: ("ibm", 2376, "xulhs21"),
    20: ("emerson", 2396, "qzp"),
    21: ("emerson", 2397, "qzp"),
    22: ("kontron", 2494, "re_q7"),
    23: ("kontron", 2495, "re_q7"),
    24: ("kontron", 2496, "re_q7"),
    129: ("emerson", 2886, "qzp"),
    130: ("kontron", 2875, "re_vostra"),
}

BOOT = {
    "standard": ["pcmcia-flash", "compact-flash", "disk", "lan"],
    "re4": ["pcmcia-flash", "pcmcia-flash-1", "compact-flash", "disk", "lan"],
    "re_2000": ["usb", "compact-flash", "disk", "lan"],
    "xulhs21": ["usb", "compact-flash", "disk", "lan"],
    "qzp": ["usb", "compact-flash", "disk1", "disk2", "lan"],
    "re_q7": ["usb", "compact-flash", "disk1", "disk2", "lan"],
    "re_vostra": ["usb", "compact-flash", "disk1", "lan"],
}

PERIODS = {
    "re_10": [(5, 0x04), (18, 0x05), (73, 0x06), (291, 0x07)],
    "re_20": [(4, 0x4f), (16, 0x5f), (66, 0x6f), (266, 0x7f)],
    "re_30": [(4, 0x08), (16, 0x0a), (64, 0x0c), (257, 0x0e)],
    "kontron": [(1, 0x30), (4, 0x40), (16, 0x50), (65, 0x60), (262, 0x70)],
    "kontron524": [(1, 0x30), (4, 0x40), (16, 0x50), (65, 0x60), (524, 0x70)],
}

TIMES = [1, 3, 4, 5, 15, 16, 17, 18, 60, 64, 65, 66, 72, 73, 200, 256, 257, 261, 262, 265,
         266, 290, 291, 300, 523, 524, 1000]


def code(table, t):
    for secs, c in table:
        if secs > t:
            return c
    return table[-1][1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    out = ["// Written by re_models_ref.py.", '#include "re_models_ref.h"', ""]
    out.append("const struct re_type_ref re_type_refs[] = {")
    for t, (maker, mid, boot) in sorted(TYPES.items()):
        out.append('\t{%d, "%s", %d, "%s", %d},' % (t, maker, mid, BOOT[boot][0], len(BOOT[boot])))
    out.append("};")
    out.append("const int re_type_refs_count = %d;" % len(TYPES))
    out.append("const struct re_dog_ref re_dog_refs[] = {")
    for fam, table in sorted(PERIODS.items()):
        for t in TIMES:
            out.append('\t{"%s", %d, 0x%02x},' % (fam, t, code(table, t)))
    out.append("};")
    out.append("const int re_dog_refs_count = %d;" % (len(PERIODS) * len(TIMES)))
    with open(args.out, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
