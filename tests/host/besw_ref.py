#!/usr/bin/env python3
"""Expected values for the newer switch chips' host tests, typed apart from
the driver: port counts, port validation and mapping, product port bitmaps,
configuration lists and counter-map telling rows.

--out writes a C++ unit (tables declared in besw_ref.h)."""

import argparse

DEVICES = [0xb305, 0xb307, 0xb006, 0xb008, 0xb214, 0xc724, 0xb821, 0xb820, 0xb334,
           0xb321, 0xb680]
OTHERS = [0xb309, 0x1234, 0]

# device: (Gigabit, 10-Gigabit), -1 none
PORTS = {}
for d in (0xb006, 0xb305, 0xb321, 0xb334):
    PORTS[d] = (24, -1)
PORTS[0xb008] = (24, 2)
PORTS[0xb214] = PORTS[0xc724] = (30, 0)
for d in (0xb307, 0xb309, 0xb680):
    PORTS[d] = (24, 4)
PORTS[0xb820] = (4, 24)
PORTS[0xb821] = (-1, 20)

GE_56680 = [2, 3, 4, 5, 6, 7, 18, 19, 14, 15, 16, 17, 26, 32, 33, 34, 35, 36, 45, 47, 27, 43,
            44, 46]
XE_56680 = [28, 29, 30, 31]


def counts(d):
    return PORTS.get(d, (-1, -1))


def validate(d, kind, i):
    ge, xe = counts(d)
    if i < 0:
        return -1
    if kind == 1:
        return i if i < ge else -1
    if kind == 2 and xe >= 0:
        return i if i < max(ge, 0) + xe else -1
    return -1


def p2d(d, i, kind):
    if d != 0xb680:
        return i
    full = GE_56680 + XE_56680
    if kind == 0:
        return full[i] if 0 <= i < 28 else -1
    if kind == 1:
        return GE_56680[i] if 0 <= i < 24 else -1
    if kind == 2:
        if 0 <= i < 4:
            return 28 + i
        return full[i] if 24 <= i < 28 else -1
    return -1


def adjust(d, kind, i):
    return i - 24 if kind == 2 and d not in (0xb820, 0xb821) else i


# device: [(product, bitmap, high)] as listed, per mode of qvt_re_mode
PBMP = {
    0xb305: [(48, 0x3007), (33, 0x307f), (21, 0xffff), (34, 0xffff), (47, 0x307f),
             (45, 0xffffff), (46, 0xffffff)],
    0xb006: [(45, 0xffffff), (46, 0xffffff)],
    0xb008: [(45, 0xcfccacc), (46, 0xcfccacc)],
    0xb821: [(49, 0x203f2)],
    0xb820: [(82, 0x1ffffffe), (85, 0x3fffffe), (90, 0x3fffffe), (82, 0x1ffffffe),
             (93, 0x1ffffffe)],
    0xb334: [(93, 0x3ffffffc)],
    0xb321: [(93, 0x3ffffffc)],
    0xb214: [(50, 0x7fffc8), (51, 0x7fffc8), (86, 0x7fffc8)],
    0xc724: [(50, 0x7fffc8), (51, 0x7fffc8), (86, 0x7fffc8), (7, 0x1ffffc0), (10, 0xffffc0),
             (8, 0xffffc0)],
}


def pbmp_calls(d, product, mode):
    """The (hook, value) calls: 0 the port bitmap, 1 the high bitmap."""
    if d == 0xb307:
        rows = [(45, 0xcfc3533), (46, 0xcfccacc)] if mode == 1 else \
            [(45, 0xcfccacc), (46, 0xcfccacc), (49, 0x40fffff)]
        return [(0, b) for p, b in rows if p == product]
    if d == 0xb680:
        out = []
        for p, b, h in ((48, 0x1400001c, 1), (33, 0x140400fc, 1), (21, 0x140fc0fc, 7)):
            if p == product:
                out += [(0, b), (1, h)]
        return out
    return [(0, b) for p, b in PBMP.get(d, []) if p == product]


def config_name(d, product):
    table = {
        0xb305: {46: "vcb_53300_cfg", 45: "gscb_53300_cfg"},
        0xb307: {45: "gscb_53302_cfg", 46: "vcb_53302_cfg", 49: "sfc_53302_cfg"},
        0xb309: {45: "gscb_53302_cfg", 46: "vcb_53302_cfg", 49: "sfc_53302_cfg"},
        0xb321: {93: "sfc_56321_cfg"},
        0xb334: {93: "sfc_56334_cfg"},
        0xb820: {85: "morelta_56820_cfg", 90: "morelta_56820_cfg", 93: "qwcb_56820_cfg"},
        0xb821: {49: "sfc_56821_cfg"},
        0xc724: {7: "gfpc_53724_cfg", 8: "gfpc_53724_cfg", 10: "gfpc_53724_cfg"},
    }
    return table.get(d, {}).get(product)


def ge(n, v):
    return ("port_phy_addr_ge%d" % n, v)


NOPHY = "-1"
FOUR = [(k, "0") for k in ("table_dma_enable", "tslam_dma_enable", "tslam_intr_enable",
                          "mem_clear_hw_acceleration")]


def configs():
    c = {}
    c["gscb_53300_cfg"] = [("linkscan_override_poll_interval", "1")]
    c["gscb_53302_cfg"] = [("linkscan_override_poll_interval", "1")]
    c["vcb_53300_cfg"] = [ge(n, str(n)) for n in range(24)] + c["gscb_53300_cfg"]
    c["vcb_53302_cfg"] = [ge(n, str(n)) for n in range(19)] + c["gscb_53302_cfg"]
    gf = {0: NOPHY, 1: NOPHY, 2: NOPHY, 11: NOPHY, 12: "8", 13: "9", 14: NOPHY, 15: NOPHY}
    gf.update({3 + k: str(k) for k in range(8)})
    gf.update({16 + k: str(10 + k) for k in range(6)})
    c["gfpc_53724_cfg"] = [ge(n, gf[n]) for n in range(22)] + [("phy_serdes_autos_ge15", "0")]
    pin = [1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 8, 16, 18, 17, None, None]
    c["sfc_53302_cfg"] = [ge(n, NOPHY if a is None else str(a)) for n, a in enumerate(pin)] + [
        ("vlan_port_remove_pbmp", "0x10000000"), ("phy_serdes_autos_xe0", "0"),
        ("port_init_speed_xe0", "10000"), ("pbmp_xport_xe", "0xc000000"),
        ("pbmp_valid", "0x1cffffff")] + FOUR + [("pci_override_dev", "0xb309"),
                                                ("pci_override_rev", "0x11")]
    xa = ["-1"] * 16
    xa[3:8] = ["0x45", "0x44", "0x49", "0x48", "0x50"]
    c["sfc_56821_cfg"] = [("port_phy_addr_xe%d" % n, xa[n]) for n in range(16)] + [
        ("port_init_speed_xe%d" % n, "10000") for n in range(3, 8)] + [
        ("port_init_speed_xe8", "1000"), ("port_init_speed_xe12", "1000"),
        ("vlan_port_remove_pbmp", "0x1")] + [
        ("phy_serdes_autos_xe%d" % n, "0") for n in (0, 3, 4, 5, 6, 7, 8, 12)] + [
        ("pbmp_xport_xe", "0xfffff")] + FOUR
    for chip, autos in (("56334", "0"), ("56321", "1")):
        rows = [ge(n, "0xEE") for n in range(25)] + [
            ("pbmp_xport_xe", "0x3c000000"), ("port_phy_addr_xe0", "0xEE"),
            ("port_phy_addr_xe1", "0xEE"), ("port_phy_addr_xe2", "0x20"),
            ("port_phy_addr_xe3", "0x21"), ("phy_serdes_autos_xe2", autos),
            ("phy_serdes_autos_xe3", autos)]
        if chip == "56334":
            rows += [("port_init_speed_xe2", "10000"), ("port_init_speed_xe3", "10000")]
        c["sfc_%s_cfg" % chip] = rows + [("bcm_linkscan_interval", "0")]
    qa = ["0x45", "0x44", "0x47", "0xEE", "0x46", "0xEE", "0x40", "0xEE", "0x41", "0x42",
          "0x43"] + ["0xEE"] * 8 + ["0x50", "0x51", "0x52", "0x53", "0xEE"]
    ten = (0, 1, 2, 4, 6, 8, 9, 10)
    c["qwcb_56820_cfg"] = [("port_phy_addr_xe%d" % n, qa[n]) for n in range(24)] + [
        ("port_phy_addr_ge0", "0xEE")] + [
        ("port_init_speed_xe%d" % n, "10000") for n in ten] + [
        ("port_init_speed_xe23", "1000"), ("port_init_speed_ge0", "1000")] + [
        ("phy_serdes_autos_xe%d" % n, "0") for n in ten] + [
        ("phy_serdes_autos_xe23", "0"), ("phy_serdes_autos_ge0", "0")] + [
        ("phy_serdes_autos_xe%d" % n, "1") for n in range(19, 23)] + [
        ("bcm_linkscan_interval", "0")]
    c["morelta_56820_cfg"] = [("port_phy_addr_xe%d" % n, "-1") for n in range(20)] + [
        ("port_phy_addr_ge0", "-1")] + [
        ("port_phy_addr_xe%d" % n, "0x5%d" % (n - 20)) for n in range(20, 24)] + [
        ("port_init_speed_xe%d" % n, "1000") for n in range(1, 20)] + [
        ("port_init_speed_xe%d" % n, "10000") for n in range(20, 24)] + [
        ("vlan_port_remove_pbmp", "0x1")] + [
        ("phy_serdes_autos_xe%d" % n, "0") for n in [1] + list(range(18, 24))] + [
        ("pbmp_xport_xe", "0x01fffffe")] + FOUR
    return c


def cstr(s):
    return '"%s"' % s


def emit(out):
    L = ['#include "besw_ref.h"', ""]
    devs = DEVICES + OTHERS
    L.append("const BeswPortRow besw_ref_ports[] = {")
    for d in devs:
        for kind in (0, 1, 2, 3):
            for i in (-1, 0, 1, 3, 4, 19, 20, 23, 24, 25, 27, 28, 29, 30, 31, 60):
                L.append("\t{0x%x, %d, %d, %d, %d, %d}," % (
                    d, kind, i, validate(d, kind, i), p2d(d, i, kind), adjust(d, kind, i)))
    L.append("};")
    L.append("const int besw_ref_nports = sizeof(besw_ref_ports) / sizeof(besw_ref_ports[0]);")
    L.append("const BeswCount besw_ref_counts[] = {")
    for d in devs:
        g, x = counts(d)
        L.append("\t{0x%x, %d, %d}," % (d, g, x))
    L.append("};")
    L.append("const int besw_ref_ncounts = sizeof(besw_ref_counts) / sizeof(besw_ref_counts[0]);")
    L.append("const BeswPbmp besw_ref_pbmp[] = {")
    for d in devs:
        for product in range(0, 131):
            for mode in (0, 1):
                calls = pbmp_calls(d, product, mode)
                if not calls and product % 16:
                    continue
                flat = ", ".join("{%d, 0x%x}" % c for c in calls) or "{0, 0}"
                L.append("\t{0x%x, %d, %d, %d, {%s}}," % (d, product, mode, len(calls), flat))
    L.append("};")
    L.append("const int besw_ref_npbmp = sizeof(besw_ref_pbmp) / sizeof(besw_ref_pbmp[0]);")
    c = configs()
    for name, rows in c.items():
        L.append("static const BeswCfg ref_%s[] = {%s, {nullptr, nullptr}};" % (
            name, ", ".join("{%s, %s}" % (cstr(k), cstr(v)) for k, v in rows)))
    L.append("const BeswCfgChoice besw_ref_cfg[] = {")
    for d in devs:
        for product in range(0, 131):
            n = config_name(d, product)
            if n is None and product % 8:
                continue
            L.append("\t{0x%x, %d, %s}," % (d, product, "ref_" + n if n else "nullptr"))
    L.append("};")
    L.append("const int besw_ref_ncfg = sizeof(besw_ref_cfg) / sizeof(besw_ref_cfg[0]);")
    with open(out, "w") as f:
        f.write("\n".join(L) + "\n")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    emit(ap.parse_args().out)
