#!/usr/bin/env python3
"""Expected values for the BCM5615 switch driver's host tests, typed apart
from the driver: error texts, S-channel opcode names, CMIC register names
by offset, the 42-entry counter map, the PHY advertisement, partner and
autonegotiation rules, GBP sizing and the MMU writes; the filter
processor's rule, mask and meter words.

--out writes a C++ unit (tables declared in esw_ref.h)."""

import argparse

SOC = {
    0: "No error",
    -1: "Internal register or memory access timed out",
    -2: "MII register access timed out",
    -3: "Unexpected chip or driver state",
    -4: "Feature unimplemented or unavailable",
    -5: "Autonegotiation disabled",
    -6: "Autonegotiation in progress",
    -7: "Autonegotiation error or remote fault",
    -8: "Handler already registered",
    -9: "Out of memory",
    -10: "Entry not found",
    -11: "SW ARL entry not found",
    -12: "ARL table full",
    -13: "Unit not attached or out of range",
    -15: "DMA operation failed or timed out",
    -16: "DMA operation busy",
    -17: "DMA vector has no available DCBs",
    -18: "Bad parameter",
    -19: "Operation should be retried",
    -20: "I2C device timed out",
    -21: "I2C Bus error",
    -22: "I2C Bus or device busy",
    -23: "I2C Device does not exist",
    -24: "I2C Bus attach error",
}

BCM = {
    -25: "Module not initialized", -26: "Illegal parameter", -27: "Illegal port",
    -28: "Port not found", -29: "Port already exists", -30: "Illegal VLAN ID",
    -31: "Undefined VLAN ID", -32: "VLAN ID already exists",
    -33: "Maximum number of VLANs already defined",
    -34: "Conflict detected with VLAN port bitmaps",
    -35: "VLAN contains ports with conflicting ingress filter mode",
    -36: "Illegal trunk ID", -37: "Trunk already contains max ports",
    -38: "Trunk port not found", -39: "Trunk port exists", -40: "L2 address not found",
    -41: "L3 address not found", -42: "Maximum filter masks allocated",
    -43: "S/W handler not found", -44: "S/W handler busy",
    -45: "Untagged ports must be subset of ports",
    -46: "Invalid module or mask table index", -47: "Duplicated insertion",
    -48: "Multicast entry not found", -49: "Filter mask table full",
    -50: "Filter rule table full", -51: "Filter too complex for hardware",
    -52: "Conflicting filter parameters", -53: "Filter not found",
    -54: "L3 interface table full", -55: "L3 interface table empty", -56: "L3 table full",
    -57: "L3 table empty", -58: "Default ip table full", -59: "Default ip table empty",
    -60: "IPMC not supported in this ASIC", -61: "IPMC entry not found",
    -62: "IPMC entry already exist", -63: "Trunk ID has been assigned",
    -64: "Trunk ID has not been created yet",
}

OPS = ("UNKNOWN_OPCODE BP_WARN_STATUS BP_DISCARD_STATUS COS_QSTAT_NOTIFY HOL_STAT_NOTIFY "
       "GBP_FULL_NOTIFY GBP_AVAIL_NOTIFY READ_MEM_CMD READ_MEM_ACK WRITE_MEM_CMD "
       "WRITE_MEM_ACK READ_REG_CMD READ_REG_ACK WRITE_REG_CMD WRITE_REG_ACK ARL_INSERT_CMD "
       "ARL_INSERT_DONE ARL_DELETE_CMD ARL_DELETE_DONE LINKSTAT_NOTIFY MEM_FAIL_NOTIFY "
       "INIT_CFAP INIT_SFAP ENTER_DEBUG_MODE EXIT_DEBUG_MODE ARL_LOOKUP_CMD").split()

REGS = {0x050: "CMIC_SCHAN_CTRL", 0x054: "CMIC_ARL_DMA_ADDR", 0x058: "CMIC_ARL_DMA_CNT",
        0x05c: "CMIC_SCHAN_ERR", 0x100: "CMIC_DMA_CTRL", 0x104: "CMIC_DMA_STAT",
        0x108: "CMIC_HOL_STAT", 0x10c: "CMIC_CONFIG", 0x140: "CMIC_LINK_STAT",
        0x144: "CMIC_IRQ_STAT", 0x148: "CMIC_IRQ_MASK", 0x14c: "CMIC_MEM_FAIL",
        0x150: "CMIC_IGBP_WARN", 0x154: "CMIC_IGBP_DISCARD", 0x158: "CMIC_MIIM_PARAM",
        0x15c: "CMIC_MIIM_READ_DATA", 0x160: "CMIC_SCAN_PORTS", 0x164: "CMIC_STAT_DMA_ADDR",
        0x168: "CMIC_STAT_DMA_SETUP", 0x16c: "CMIC_STAT_DMA_PORTS",
        0x170: "CMIC_STAT_DMA_CURRENT", 0x174: "CMIC_ENDIAN_SELECT"}
for i in range(4):
    REGS[0x060 + 4 * i] = "CMIC_COS_ENABLE_COS%d" % i
    REGS[0x110 + 4 * i] = "CMIC_DMA_DESC%d" % i
    for j in range(4):
        REGS[0x080 + 0x20 * i + 4 * j] = "CMIC_ARL_MBUF%d%d" % (i, j)
for i, n in enumerate("SLAVE_ADDR DATA CTRL STAT SLAVE_XADDR GP0 GP1 RESET".split()):
    REGS[0x120 + 4 * i] = "CMIC_I2C_" + n


def off2name(off):
    if off < 0x50:
        return "CMIC_SCHAN_D%02d" % (off // 4)
    if 0x800 <= off < 0x858:
        return "CMIC_SCHAN_D%02d" % ((off - 0x800) // 4)
    if off in REGS:
        return REGS[off]
    return "CMIC_UNUSED_0x%04x" % off


COUNTERS = [
    ("etherStatsPkts64Octets", 0x20), ("etherStatsPkts65to127Octets", 0x21),
    ("etherStatsPkts128to255Octets", 0x22), ("etherStatsPkts256to511Octets", 0x23),
    ("etherStatsPkts512to1023Octets", 0x24), ("etherStatsPkts1024toMaxPktSizeOctets", 0x25),
    ("etherStatsOctets", 0x27), ("etherStatsPkts", 0x28), ("dot3StatsFCSErrors", 0x29),
    ("etherStatsMcPkts", 0x2a), ("etherStatsBcPkts", 0x2b), ("aMACControlFramesReceived", 0x2c),
    ("aPAUSEMACCtrlFramesReceived", 0x2d), ("aUnsupportedOpcodesReceived", 0x2e),
    ("dot3StatsFCSErrors", 0x2f), ("aOutOfRangeLengthField", 0x30),
    ("aSymbolErrorDuringCarrier", 0x31), ("aCarrierSenseErrors", 0x32),
    ("etherStatsUndersizePkts", 0x33), ("etherStatsOversizePkts", 0x34),
    ("etherStatsFragments", 0x35), ("etherStatsJabbers", 0x36), ("etherStatsDropEvents", 0x55),
    ("etherStatsOctets", 0x38), ("etherStatsPkts", 0x39), ("etherStatsMcPkts", 0x3a),
    ("etherStatsBcPkts", 0x3b), ("aPAUSEMACCtrlFramesTransmitted", 0x3c),
    ("aFrameWithDeferredXmissions", 0x3d), ("aFrameWithExcessiveDeferral", 0x3e),
    ("dot3StatsSingleCollisionFrames", 0x3f), ("aMultipleCollisionFrames", 0x40),
    ("dot3StatsLateCollisions", 0x41), ("dot3StatsExcessiveCollisions", 0x42),
    ("aCollisionFrames", 0x43), ("ifOutDiscards", 0x56), ("aFramesAbortedDueToXScolls", 0x5b),
    ("ifInUcastPkts", 0x50), ("ifInDiscards", 0x51), ("ipInHdrErrors", 0x52),
    ("ifOutUcasePkts", 0x57), ("ifOutErrors", 0x58),
]
assert len(COUNTERS) == 42

SPEED_TO_REG = [(0x1, 5), (0x2, 6), (0x4, 7), (0x8, 8)]


def adv_set(ge, ability):
    """(rv, reg4, reg9) written; reg None when not written."""
    r4 = 1
    for a, b in SPEED_TO_REG:
        if ability & a:
            r4 |= 1 << b
    pause = ability & 0xc0
    if not ge:
        if pause == 0xc0:
            r4 |= 1 << 10
        elif pause:
            return (-4, None, None)
        return (0, r4, None)
    r4 |= {0xc0: 1 << 10, 0x40: 1 << 11, 0x80: (1 << 10) | (1 << 11), 0: 0}[pause]
    r9 = 0x400 | (0x100 if ability & 0x10 else 0) | (0x200 if ability & 0x20 else 0)
    return (0, r4, r9)


def speeds_of(r):
    return sum(a for a, b in SPEED_TO_REG if r >> b & 1)


def adv_get(ge, r4, r9):
    a = speeds_of(r4)
    if not ge:
        return a | (0xc0 if r4 >> 10 & 1 else 0)
    p10, p11 = r4 >> 10 & 1, r4 >> 11 & 1
    if p11 and p10:
        a |= 0x80
    elif p11:
        a |= 0x40
    elif p10:
        a |= 0xc0
    if r9 >> 9 & 1:
        a |= 0x20
    if r9 >> 8 & 1:
        a |= 0x10
    return a


def an_resolve(r4, r5, r1, r15, r9, r10):
    if not (r1 >> 8 & 1):
        r15 = 0
    if r15 < 0x1000:
        r9 = r10 = 0
    c = r4 & r5
    if r9 >> 9 & 1 and r10 >> 11 & 1:
        return (0, 1000, 1)
    if r9 >> 8 & 1 and r10 >> 10 & 1:
        return (0, 1000, 0)
    if c >> 8 & 1 or c >> 9 & 1:
        return (0, 100, 1)
    if c >> 7 & 1:
        return (0, 100, 0)
    if c >> 6 & 1:
        return (0, 10, 1)
    if c >> 5 & 1:
        return (0, 10, 0)
    return (-7, 0, 0)


def gbp(size, banks, width, dev, rev, v):
    """(rv, value written or None)."""
    if (size == 0) != (banks == 0) or width not in (0, 128):
        return (-18, None)
    c = -3 if rev == 0xc0 or dev in (0x5605, 0x5615) else -1
    if not ((banks == 4 and width == 128) or banks in (0, 2) or width in (0, 64)):
        return (-18, None)
    def low(add, hi):
        return ((v & 0x003ffc00) | ((c + add) & 0x3ff)) | hi
    table = {0: lambda: v & 0x3ffc00, 0x400000: lambda: low(0x40, 0x08000000),
             0x800000: lambda: low(0x80, 0x18800000),
             0x1000000: lambda: (v & 0x3ff000) | 0x394000fd,
             0x2000000: lambda: low(0x200, 0x7ac00000),
             0x4000000: lambda: low(0x400, 0xfdc00000)}
    if size not in table:
        return (-18, None)
    return (0, table[size]() & 0xffffffff)


def mmu_writes(r5_before):
    w = []
    for p in range(26):
        base = 0x600000 + p * 0x1000
        vals = (76, 126, 0x3ae0, 0x1400, 0x10000) if p < 24 else (128, 256, 0xf000, 0xf800, 0x10000)
        for off, val in zip((0, 1, 2, 4, 5), vals):
            w.append((base + off, val))
    b27 = 0x600000 + 27 * 0x1000
    w += [(b27, 76), (0x680003, 0x86c), (b27 + 1, 126), (b27 + 2, 0x1c00), (b27 + 4, 0x2000)]
    w += [(0x640000 + q * 0x1000, 0) for q in range(4)]
    v = (r5_before & ~0xff) | 0xfc
    w.append((0x680005, v))
    v &= ~0xfff00 & 0xffffffff
    w += [(0x680005, v), (0x680004, 0x0400ff22), (0x680006, 0x71df0400)]
    return w


def counter_addr(port, reg):
    if port < 24:
        return reg + (port % 8) * 0x1000 + (port // 8) * 0x100000
    return reg + (0x300000 if port == 24 else 0x400000)


def fe_group(port):
    block = port // 8 if port < 24 else port - 21
    return block * 0x100000 + (port % 8) * (0x1000 if block < 3 else 0x100)


def fe_init(pre):
    """Register values of a 10/100 group after init, from preset values."""
    r = dict(pre)
    r[1] = (pre[1] & 0xffff0400) | 0xc801
    r[4] = (pre[4] & 0xffffc0f0) | 0x370f
    r[2] = 21
    r[5] = 1522
    r[3] = (pre[3] & 0xffff8080) | 0xc12
    r[0] = pre[0] & ~0x8001 & 0xffffffff
    r[16] = r[17] = r[18] = 0
    return r


def ge_init(pre):
    r = dict(pre)
    r[8] = 1522
    r[25] = 0
    r[2] = (pre[2] & 0xfff8ffc0) | 0x1000c
    r[1] = (pre[1] & 0x0ff0e9fe) | 0xa00a0601
    r[0] = pre[0] & 0x7ffffc00
    r[4] = 0
    r[5] = 0
    return r

FE_OFFS = (0, 1, 2, 3, 4, 5, 16, 17, 18)
GE_OFFS = (0, 1, 2, 3, 4, 5, 8, 25)


# Filter processor: an entry is 19 words; a field is (word, low bit, width).
F_SEQ, F_METER, F_KIND = (0, 0, 5), (0, 5, 6), (0, 11, 5)
F_SEL, F_PEER = (1, 0, 14), (1, 14, 6)
F_APORT, F_ACTION = (2, 10, 6), (2, 22, 4)


def entry(**fields):
    w = [0] * 19
    for name, value in fields.items():
        if name.startswith("w"):
            w[int(name[1:])] |= value
            continue
        word, lo, width = globals()["F_" + name.upper()]
        assert value < (1 << width), (name, value)
        w[word] |= value << lo
    return w


def mac_rule(mac, meter, pos):
    hi = (mac[0] << 24) | (mac[1] << 16) | (mac[2] << 8) | mac[3]
    lo = (mac[4] << 24) | (mac[5] << 16)
    return entry(seq=(128 - pos) % 32, meter=meter, kind=2, sel=0x2080, action=2,
                 w3=hi, w4=lo, w7=0x88500500)


PORT_VALUES = (5, 6, 7, 8, 1, 2, 3, 4)


def port_rule(group, a):
    v = PORT_VALUES[a]
    if group == 0:
        return entry(seq=a, sel=0x0080, action=0xe, aport=a, w4=0x200, w5=v << 16)
    return entry(seq=8 + a, sel=0x2080, action=0xf, aport=a, w7=0x2000, w10=v << 8)


def steer_rule(port, peer):
    return entry(sel=0x0820, peer=port, action=1, aport=peer)


def refresh(p):
    c, rem = divmod(p, 8)
    r = 12 if c == 12 else (c + 1 if rem >= 4 else c)
    return max(r, 1)


def meter_word(r, big_block):
    field = (r * 8 if big_block else r) % 128
    return 0xffff | (field << 16) | (7 << 23)


MASK_MAC = entry(w3=0xffffffff, w4=0xffff0000, w7=0xffff0f00)
MASK_PORT14 = entry(sel=0x0080, aport=0x3f, w4=0x200, w5=0xff0000)
MASK_PORT15 = entry(aport=0x3f, w7=0xf000, w10=0xff00)
MASK_STEER = entry(aport=0x3f)
CATCH_ALL = entry(action=0xf)

MAC_RULE_CASES = [
    ((0x02, 0x00, 0x00, 0x00, 0x00, 0x01), 0, 125),
    ((0x00, 0x11, 0x22, 0x33, 0x44, 0x55), 1, 126),
    ((0xff, 0xff, 0xff, 0xff, 0xff, 0xff), 62, 127),
    ((0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e), 31, 1),
    ((0x00, 0x00, 0x00, 0x00, 0x00, 0x00), 17, 96),
    ((0xa0, 0x0b, 0xc0, 0xd0, 0xe0, 0xf0), 40, 100),
]
STEER_CASES = [(3, 12), (12, 3), (0, 25), (24, 1), (5, 6)]


def words(w):
    return "{%s}" % ", ".join("0x%x" % x for x in w)


def emit_filters(L):
    L.append("const EswFpRule esw_ref_mac_rules[] = {")
    for mac, meter, pos in MAC_RULE_CASES:
        L.append("\t{{%s}, %d, %d, %s}," % (", ".join("0x%x" % b for b in mac), meter, pos,
                                          words(mac_rule(mac, meter, pos))))
    L.append("};")
    L.append("const int esw_ref_nmac_rules = sizeof(esw_ref_mac_rules) / "
             "sizeof(esw_ref_mac_rules[0]);")
    L.append("const uint32_t esw_ref_port_rules[2][8][19] = {")
    for g in (0, 1):
        L.append("\t{%s}," % ", ".join(words(port_rule(g, a)) for a in range(8)))
    L.append("};")
    L.append("const EswSteer esw_ref_steer[] = {")
    for port, peer in STEER_CASES:
        L.append("\t{%d, %d, %s}," % (port, peer, words(steer_rule(port, peer))))
    L.append("};")
    L.append("const int esw_ref_nsteer = sizeof(esw_ref_steer) / sizeof(esw_ref_steer[0]);")
    L.append("const uint32_t esw_ref_refresh[101] = {%s};" %
             ", ".join(str(refresh(p)) for p in range(101)))
    L.append("const uint32_t esw_ref_meter_words[101][2] = {%s};" % ", ".join(
        "{0x%x, 0x%x}" % (meter_word(refresh(p), True), meter_word(refresh(p), False))
        for p in range(101)))
    for name, w in (("mask_mac", MASK_MAC), ("mask_port14", MASK_PORT14),
                    ("mask_port15", MASK_PORT15), ("mask_steer", MASK_STEER),
                    ("catch_all", CATCH_ALL)):
        L.append("const uint32_t esw_ref_%s[19] = %s;" % (name, words(w)))


def cstr(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def emit(out):
    L = ['#include "esw_ref.h"', ""]
    L.append("const EswText esw_ref_texts[] = {")
    for code in range(5, -70, -1):
        soc = SOC.get(code, "Unknown error")
        bcm = BCM.get(code, soc)
        L.append("\t{%d, %s, %s}," % (code, cstr(soc), cstr(bcm)))
    L.append("};")
    L.append("const int esw_ref_ntexts = sizeof(esw_ref_texts) / sizeof(esw_ref_texts[0]);")
    L.append("const char *const esw_ref_ops[26] = {%s};" % ", ".join(cstr(o) for o in OPS))
    L.append("const EswName esw_ref_regs[] = {")
    for off in range(0, 0x900, 4):
        L.append("\t{0x%x, %s}," % (off, cstr(off2name(off))))
    L.append("};")
    L.append("const int esw_ref_nregs = sizeof(esw_ref_regs) / sizeof(esw_ref_regs[0]);")
    L.append("const EswName esw_ref_counters[42] = {%s};" %
             ", ".join("{0x%x, %s}" % (r, cstr(n)) for n, r in COUNTERS))
    L.append("const EswAdvSet esw_ref_adv_set[] = {")
    for ge in (0, 1):
        for ability in list(range(0, 0x100)) + [0x5cf, 0x7e0, 0xfff]:
            rv, r4, r9 = adv_set(ge, ability)
            L.append("\t{%d, 0x%x, %d, %d, 0x%x, %d, 0x%x}," % (
                ge, ability, rv, r4 is not None, r4 or 0, r9 is not None, r9 or 0))
    L.append("};")
    L.append("const int esw_ref_nadv_set = sizeof(esw_ref_adv_set) / sizeof(esw_ref_adv_set[0]);")
    L.append("const EswAdvGet esw_ref_adv_get[] = {")
    for ge in (0, 1):
        for r4 in (0x0001, 0x0401, 0x05e1, 0x0c01, 0x0801, 0x01e1, 0x0de1, 0x0021, 0x0141):
            for r9 in (0, 0x100, 0x200, 0x300):
                L.append("\t{%d, 0x%x, 0x%x, 0x%x}," % (ge, r4, r9, adv_get(ge, r4, r9)))
    L.append("};")
    L.append("const int esw_ref_nadv_get = sizeof(esw_ref_adv_get) / sizeof(esw_ref_adv_get[0]);")
    L.append("const EswAn esw_ref_an[] = {")
    rows = []
    for r4 in (0x0021, 0x0041, 0x0081, 0x0101, 0x01e1, 0x0201):
        for r5 in (0x0021, 0x0041, 0x0081, 0x0101, 0x05e1, 0x0001, 0x0201):
            rows.append((r4, r5, 0x7809, 0, 0, 0))
    for r9 in (0, 0x100, 0x200, 0x300):
        for r10 in (0, 0x400, 0x800, 0xc00):
            for r15 in (0, 0x3000, 0x0fff):
                for r1 in (0x7809, 0x7909):
                    rows.append((0x0001, 0x0001, r1, r15, r9, r10))
    for r in rows:
        rv, sp, dx = an_resolve(*r)
        L.append("\t{0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x, %d, %d, %d}," % (r + (rv, sp, dx)))
    L.append("};")
    L.append("const int esw_ref_nan = sizeof(esw_ref_an) / sizeof(esw_ref_an[0]);")
    L.append("const EswGbp esw_ref_gbp[] = {")
    for size in (0, 0x400000, 0x800000, 0x1000000, 0x2000000, 0x4000000, 0x3000000):
        for banks in (0, 2, 4, 3):
            for width in (0, 64, 128):
                for dev, rev in ((0x5615, 0x01), (0x5616, 0x01), (0x5616, 0xc0), (0x5605, 0x02)):
                    for v in (0, 0xffffffff, 0x12345678):
                        rv, after = gbp(size, banks, width, dev, rev, v)
                        L.append("\t{0x%x, %d, %d, 0x%x, 0x%x, 0x%x, %d, %d, 0x%x}," % (
                            size, banks, width, dev, rev, v, rv, after is not None, after or 0))
    L.append("};")
    L.append("const int esw_ref_ngbp = sizeof(esw_ref_gbp) / sizeof(esw_ref_gbp[0]);")
    L.append("const EswWrite esw_ref_mmu[] = {")
    for a, v in mmu_writes(0x12345678):
        L.append("\t{0x%x, 0x%x}," % (a, v & 0xffffffff))
    L.append("};")
    L.append("const int esw_ref_nmmu = sizeof(esw_ref_mmu) / sizeof(esw_ref_mmu[0]);")
    L.append("const uint32_t esw_ref_counter_addrs[26][42] = {")
    for port in range(26):
        L.append("\t{%s}," % ", ".join("0x%x" % counter_addr(port, r) for _, r in COUNTERS))
    L.append("};")
    L.append("const EswMacInit esw_ref_mac_init[] = {")
    presets = (0, 0xffffffff, 0x12345678, 0x8001)
    for port in (0, 3, 9, 17, 23, 24, 25):
        ge = port >= 24
        offs = GE_OFFS if ge else FE_OFFS
        for p in presets:
            pre = {o: (p ^ (o * 0x01010101)) & 0xffffffff for o in offs}
            post = (ge_init if ge else fe_init)(pre)
            base = (port - 21) * 0x100000 if ge else fe_group(port)
            L.append("\t{%d, %d, 0x%x, {%s}, {%s}, {%s}}," % (
                port, len(offs), base, ", ".join(str(o) for o in offs),
                ", ".join("0x%x" % pre[o] for o in offs),
                ", ".join("0x%x" % post[o] for o in offs)))
    L.append("};")
    L.append("const int esw_ref_nmac_init = sizeof(esw_ref_mac_init) / sizeof(esw_ref_mac_init[0]);")
    emit_filters(L)
    with open(out, "w") as f:
        f.write("\n".join(L) + "\n")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    emit(ap.parse_args().out)
