#!/usr/bin/env python3
"""A second transcription of the CardBus bridge's chip table, typed by
vendor as the chips are listed, and a model of the bridge's chip set-up
that plays each family's register steps on a configuration space and an
ExCA register set, for tests/host/cbb_test.cc: the rows in order, and the
writes (register, width, value) the set-up makes for each family from a
few starting spaces."""

import argparse

TI, TI12, TI125, R47, R46, CL, T95, T97, O2 = (
    "ti113x", "ti12xx", "ti125x", "rf5c47x", "rf5c46x", "cirrus",
    "topic95", "topic97", "o2micro")
FAMILY = {"unknown": 0, TI: 1, TI12: 2, TI125: 3, R47: 4, R46: 5, CL: 6,
          T95: 7, T97: 8, O2: 9}

CB = "PCI-CardBus Bridge"
VENDORS = [
    (0x104c, [(0xac13, "TI1031 PCI-PC Card Bridge", TI),
              (0xac12, "TI1130 " + CB, TI), (0xac15, "TI1131 " + CB, TI),
              (0xac1a, "TI1210 " + CB, TI12), (0xac1e, "TI1211 " + CB, TI12),
              (0xac17, "TI1220 " + CB, TI12), (0xac19, "TI1221 " + CB, TI12),
              (0xac1c, "TI1225 " + CB, TI12), (0xac16, "TI1250 " + CB, TI125),
              (0xac1d, "TI1251 " + CB, TI125),
              (0xac1f, "TI1251B " + CB, TI125),
              (0xac18, "TI1260 " + CB, TI12), (0xac30, "TI1260B " + CB, TI12),
              (0xac50, "TI1410 " + CB, TI12), (0xac51, "TI1420 " + CB, TI12),
              (0xac53, "TI1421 " + CB, TI12), (0xac1b, "TI1450 " + CB, TI125),
              (0xac52, "TI1451 " + CB, TI12), (0xac56, "TI1510 " + CB, TI12),
              (0xac55, "TI1520 " + CB, TI12), (0xac41, "TI4410 " + CB, TI12),
              (0xac40, "TI4450 " + CB, TI12), (0xac42, "TI4451 " + CB, TI12),
              (0xac44, "TI4510 " + CB, TI12)]),
    (0x1524, [(d, "ENE %s %s" % (n, CB), TI12) for d, n in [
        (0x1411, "CB710"), (0x1421, "CB720"), (0x1211, "CB1211"),
        (0x1225, "CB1225"), (0x1410, "CB1410"), (0x1420, "CB1420")]]),
    (0x1180, [(0x0465, "RF5C465 " + CB, R46), (0x0466, "RF5C466 " + CB, R46)]
     + [(0x0470 + n, "RF5C47%d %s" % (n, CB), R47) for n in (5, 6, 7, 8)]),
    (0x1179, [(0x0603, "ToPIC95 " + CB, T95), (0x060a, "ToPIC95B " + CB, T95),
              (0x060f, "ToPIC97 " + CB, T97), (0x0617, "ToPIC100 " + CB, T97)]),
    (0x1013, [(0x1110, "CLPD6832 " + CB, CL), (0x1113, "CLPD6833 " + CB, CL),
              (0x1112, "CLPD6834 " + CB, CL)]),
    (0x1217, [(d, "O2Micro %s %s" % (n, CB), O2) for d, n in [
        (0x6832, "OZ6832/6833"), (0x6836, "OZ6836/6860"),
        (0x6872, "OZ6812/6872"), (0x6972, "OZ6912/6972"), (0x6925, "OZ6922"),
        (0x6933, "OZ6933"), (0x7113, "OZ711E1"), (0x7114, "OZ711M1")]]),
]


class Space:
    """Configuration bytes plus ExCA registers; every write is logged,
    ExCA ones with width 0."""

    def __init__(self, cfg, exca):
        self.cfg = dict(cfg)
        self.exca = dict(exca)
        self.log = []

    def r(self, reg, w):
        return sum(self.cfg.get(reg + i, 0) << (8 * i) for i in range(w))

    def w(self, reg, w, v):
        v &= (1 << (8 * w)) - 1
        self.log.append((reg, w, v))
        for i in range(w):
            self.cfg[reg + i] = (v >> (8 * i)) & 0xff

    def setb(self, reg, w, bits):
        self.w(reg, w, self.r(reg, w) | bits)

    def clrb(self, reg, w, bits):
        self.w(reg, w, self.r(reg, w) & ~bits)

    def ew(self, reg, v):
        self.log.append((reg, 0, v))
        self.exca[reg] = v


def chipinit(fam, s):
    if s.r(0x1B, 1) < 0x20:
        s.w(0x1B, 1, 0x20)
    if s.r(0x0D, 1) < 0x20:
        s.w(0x0D, 1, 0x20)
    s.setb(0x04, 2, 0x7)
    if fam == R46:
        s.clrb(0x3E, 2, 0x1800)
    else:
        s.w(0x44, 4, 0)
    s.w(0x3E, 2, (s.r(0x3E, 2) & ~0xA0) | 0x400)
    if fam == TI:
        s.setb(0x91, 1, 0x38)
        s.clrb(0x92, 1, 0x06)
    elif fam in (TI12, TI125):
        if fam == TI12:
            mux, sysctrl = s.r(0x8C, 4), s.r(0x80, 4)
            if mux == 0:
                s.w(0x8C, 4, 0x02 if sysctrl & 0x20000000 else 0x22)
        s.w(0x84, 4, 0)
    elif fam in (T95, T97):
        if fam == T95:
            s.setb(0x90, 4, 0x1)
        else:
            s.w(0x9C, 1, 0)
            s.setb(0xA1, 1, 0x1)
        s.w(0xA0, 1, 0xF0)
        s.w(0xA3, 4, (s.r(0xA3, 4) | 0x80) & ~0x1)
    elif fam == O2:
        s.ew(0x3A, (s.exca.get(0x3A, 0) & 0x0F) | 0xA0)
    s.ew(0x03, 0x10)
    s.ew(0x05, 0)
    for base in (0x1C, 0x24, 0x2C, 0x34):
        s.w(base, 4, 0xffffffff)
        s.w(base + 4, 4, 0)


def le(v, n):
    return {i: (v >> (8 * (i))) & 0xff for i in range(n)}


def preset(cblat, lat, mux, sysctrl):
    cfg = {0x1B: cblat, 0x0D: lat, 0x04: 0x10, 0x05: 0x01}
    cfg.update({0x3E: 0xa0, 0x3F: 0x18})          # ISA routing, master abort
    for base, val, n in ((0x8C, mux, 4), (0x80, sysctrl, 4),
                         (0x44, 0x3e1, 4), (0x91, 0x05, 1), (0x92, 0x26, 1),
                         (0x90, 0x10, 4), (0xA1, 0x80, 1), (0xA3, 0x41, 1),
                         (0xA0, 0x0F, 1), (0x9C, 0x3, 1), (0x84, 0x1234, 4)):
        cfg.update({base + k: v for k, v in le(val, n).items()})
    return cfg


def cases():
    out = []
    starts = [(0x10, 0x40, 0, 0), (0x40, 0x08, 0, 0x20000000),
              (0x20, 0x20, 0x1002, 0)]
    for fam in ["unknown", TI, TI12, TI125, R47, R46, CL, T95, T97, O2]:
        for cblat, lat, mux, sysctrl in starts:
            init = preset(cblat, lat, mux, sysctrl)
            s = Space(init, {0x3A: 0x5c})
            chipinit(fam, s)
            out.append((FAMILY[fam], cblat, lat, mux, sysctrl, init, s.log))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    lines = ["// Written by tests/host/cbb_ref.py; do not edit.", "#pragma once",
             "#include <cstdint>", "namespace cbb_ref {",
             "struct Row { uint32_t id; const char *name; int family; };",
             "inline const Row rows[] = {"]
    n = 0
    for ven, devs in VENDORS:
        for dev, name, fam in devs:
            lines.append('    {0x%08x, "%s", %d},' % (dev << 16 | ven, name,
                                                    FAMILY[fam]))
            n += 1
    assert n == 51, n
    lines.append("};")
    lines.append("struct Write { int reg; int width; uint32_t value; };")
    lines.append("struct Byte { int reg; uint8_t value; };")
    lines.append("struct Case { int family; uint8_t cblat, lat; uint32_t mux, "
                 "sysctrl; const Byte *init; int ninit; const Write *writes; "
                 "int count; };")
    lines.append("constexpr uint8_t exca_3a = 0x5c;")
    body = []
    for i, (fam, cblat, lat, mux, sysctrl, init, log) in enumerate(cases()):
        nz = sorted((r, v) for r, v in init.items() if v)
        lines.append("inline const Byte b%d[] = {%s};" % (i, ", ".join(
            "{0x%02x, 0x%02x}" % t for t in nz)))
        lines.append("inline const Write w%d[] = {%s};" % (i, ", ".join(
            "{0x%02x, %d, 0x%x}" % t for t in log)))
        body.append("    {%d, 0x%x, 0x%x, 0x%x, 0x%x, b%d, %d, w%d, %d}," % (
            fam, cblat, lat, mux, sysctrl, i, len(nz), i, len(log)))
    lines.append("inline const Case cases[] = {")
    lines += body
    lines.append("};")
    lines.append("} // namespace cbb_ref")
    open(args.out, "w").write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
