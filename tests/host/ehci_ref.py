#!/usr/bin/env python3
"""A second transcription of the EHCI driver's tables and formulas, typed
from the controller's rules rather than from the driver: the interrupt
tree's links and the frame list, qTD chains (page pieces, packets and
toggles), the endpoint words of a queue head, and the root hub's answers
(descriptors packed with struct, the hub descriptor, port status words,
what each port feature writes). It writes a C++ header of those cases."""

import argparse
import struct

# ---- the interrupt tree: level j, position p -> slot ----


def slot_of(level, pos):
    return 2 ** level - 1 + pos % 2 ** level


def level_of(slot):
    return next(j for j in range(8) if 2 ** j - 1 <= slot < 2 ** (j + 1) - 1)


SLOT_NEXT = [-1] + [slot_of(level_of(i) - 1, i + 1) for i in range(1, 255)]
FRAME_SLOT = [slot_of(7, f) for f in range(1024)]

# ---- chains ----

PAGE = 4096


def pages(addr, n):
    """Buffer pointers 1 to 4 of a qTD of n bytes at addr, as offsets from
    the buffer's page (None for an unused pointer): the following pages
    the qTD reaches."""
    first = addr - addr % PAGE
    return [first + i * PAGE if n and first + i * PAGE <= addr + n - 1 else None
            for i in range(1, 5)]


def chain(length, maxp, offset, toggle):
    """[(bytes, toggle of the qTD, buffer pointers 1 to 4)], the toggle
    after it."""
    maxp &= 0x7ff
    out, addr, left = [], offset, length
    while True:
        room = PAGE - addr % PAGE
        n = left if left <= room else room - room % maxp
        if n == 0:
            # Less than a packet left in the page: the packet runs on
            # into the next page (the driver's choice).
            n = min(maxp, left)
        out.append((n, toggle, pages(addr, n)))
        packets = max(1, -(-n // maxp))
        toggle ^= packets & 1
        addr += n
        left -= n
        if left == 0:
            return out, toggle


CHAINS = [
    # name, length, wMaxPacketSize, page offset, first toggle
    ("bulk_10000_at_512", 10000, 512, 0, 0),
    ("intr_50_at_64", 50, 64, 0, 0),
    ("zero_length", 0, 512, 0, 1),
    ("bulk_5000_at_64_toggle_1", 5000, 64, 0, 1),
    ("fragment_at_page_end", 64, 64, 4032, 0),
    ("exactly_one_page", 4096, 512, 0, 0),
    ("one_byte_past_a_page", 4097, 512, 0, 1),
    ("high_bandwidth_bits_ignored", 3000, 0x1400, 0, 0),
    ("three_pages_odd_tail", 3 * 4096 + 100, 64, 0, 0),
    ("intr_5000_at_600_runs_on", 5000, 600, 0, 0),
    ("intr_4400_at_241_one_byte_over", 4400, 241, 0, 0),
]

# ---- queue-head endpoint words ----

SPEED_CODE = {1: 1, 2: 0, 3: 2}  # USB_SPEED_LOW, FULL, HIGH -> EPS


def qh_words(speed, addr, ep, mps, xtype, hubaddr, hubport):
    eps = SPEED_CODE[speed]
    endp = (8 << 28) | (1 << 14) | addr | (ep & 0xf) << 8 | eps << 12 | (mps & 0x7ff) << 16
    if xtype == 0 and eps != 2:
        endp |= 1 << 27
    hub = 1 << 30 | hubaddr << 16 | hubport << 23 | 0x1c << 8
    if xtype == 3:
        hub |= 0x01
    return endp, hub


OPENS = [
    # name, speed, address, endpoint, wMaxPacketSize, type, hub address, hub port
    ("hs_bulk_in", 3, 5, 0x81, 512, 2, 1, 1),
    ("fs_control_behind_hs_hub", 2, 7, 0, 64, 0, 3, 4),
    ("ls_interrupt_behind_hs_hub", 1, 9, 0x81, 8, 3, 3, 2),
    ("hs_interrupt_high_bandwidth", 3, 12, 0x82, 0x1400, 3, 1, 3),
    ("hs_control_mult_bits_not_in_ctl", 3, 2, 0, 0x1840, 0, 1, 1),
    ("hs_control_64", 3, 127, 0, 64, 0, 1, 6),
]

# ---- the root hub ----


def string_desc(text):
    body = text.encode("utf-16-le")
    return bytes([2 + len(body), 3]) + body


DEVICE = struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0200, 9, 0, 1, 64, 0x8086, 0, 0x0100, 1, 2, 0, 1)
QUALIFIER = struct.pack("<BBHBBBBBB", 10, 6, 0x0200, 9, 0, 0, 64, 1, 0)
CONFIG = struct.pack("<BBHBBBBB", 9, 2, 25, 1, 1, 0, 0x40, 0)
IFACE = struct.pack("<BBBBBBBBB", 9, 4, 0, 0, 1, 9, 0, 0, 0)
ENDPT = struct.pack("<BBBBHB", 7, 5, 0x81, 3, 8, 255)


def hub_desc(nports, ppc):
    length = 9 + 2 * ((nports + 7) // 8)
    d = struct.pack("<BBBHBB", length, 0x29, nports, 0x01 if ppc else 0x80, 200, 0)
    # Removable and power-mask bytes, all zero, to the descriptor's length.
    return d + bytes(length - len(d))


def other_speed(length):
    full = bytearray(CONFIG + IFACE + ENDPT)
    full[1] = 7
    return bytes(full[:length])


DESCRIPTORS = [
    # name, wValue, wLength, answer
    ("device", 0x0100, 18, DEVICE),
    ("device_short", 0x0100, 8, DEVICE[:8]),
    ("qualifier", 0x0600, 10, QUALIFIER),
    ("config", 0x0200, 255, CONFIG + IFACE + ENDPT),
    ("config_header", 0x0200, 9, CONFIG),
    ("other_speed", 0x0700, 255, other_speed(25)),
    ("other_speed_1", 0x0700, 1, other_speed(1)),
    ("lang", 0x0300, 255, bytes([4, 3, 1, 0])),
    ("vendor", 0x0301, 255, string_desc("Intel")),
    ("product", 0x0302, 255, string_desc("EHCI root hub")),
    ("product_short", 0x0302, 6, string_desc("EHCI root hub")[:6]),
    ("string_other", 0x0305, 255, bytes([0])),
]

# Port register bits, by name.
CS, CSC, PE, PEC, OCA, OCC, FPR, SUSP, PR, PP, PO = (
    0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x1000, 0x2000)
CHANGE_BITS = CSC | PEC | OCC


def port_status(reg, isreset):
    status = 0x0400
    for bit, s in ((CS, 0x1), (PE, 0x2), (SUSP, 0x4), (OCA, 0x8), (PR, 0x10), (PP, 0x100)):
        if reg & bit:
            status |= s
    change = 0
    for bit, c in ((CSC, 0x1), (PEC, 0x2), (OCC, 0x8)):
        if reg & bit:
            change |= c
    if isreset:
        change |= 0x10
    return status, change


PORT_REGS = [
    (0, 0), (CS | PE | PP, 0), (CS | PE | PP, 1), (CS | CSC | PP, 0), (PP | PEC | OCA | OCC, 0),
    (CS | PE | SUSP | PR | PP | PO, 0), (0xffffffff, 1), (0x1005, 1),
]


def feature_write(clear, feature, reg):
    """What CLEAR/SET_FEATURE writes to the port register; None when it
    writes nothing, "refused" when refused."""
    v = reg & ~CHANGE_BITS
    clears = {1: v & ~PE, 2: v & ~SUSP, 8: v & ~PP, 16: v | CSC, 17: v | PEC, 19: v | OCC,
              22: v & ~0xc000, 18: None, 20: None, 21: None}
    sets = {1: v | PE, 2: v | SUSP, 8: v | PP, 22: v | 0xc000, 21: None}
    table = clears if clear else sets
    return table.get(feature, "refused")


FEATURE_REGS = [0x1005, CS | CSC | PEC | OCC | PP, 0x0000c0ff]
FEATURES = [1, 2, 8, 16, 17, 18, 19, 20, 21, 22, 3, 23]


def c_bytes(b):
    return "{%s}" % ", ".join("0x%02x" % x for x in b) if b else "{0}"


def header(w):
    w("// Written by tests/host/ehci_ref.py; do not edit.\n#pragma once\n\n")
    w("static const int ehci_ref_slot_next[255] = {%s};\n" % ", ".join(map(str, SLOT_NEXT)))
    w("static const int ehci_ref_frame_slot[1024] = {%s};\n" % ", ".join(map(str, FRAME_SLOT)))
    w("struct ehci_ref_chain {\n\tconst char *name;\n\tunsigned length, mps, offset;\n\t"
      "int toggle_in, nqtd;\n\tunsigned bytes[8];\n\tint toggles[8];\n\tint toggle_out;\n\t"
      "long pages[8][4]; // -1: unused\n};\n")
    w("static const struct ehci_ref_chain ehci_ref_chains[] = {\n")
    for name, length, mps, off, tog in CHAINS:
        q, out = chain(length, mps, off, tog)
        w("\t{\"%s\", %d, 0x%x, %d, %d, %d, {%s}, {%s}, %d, {%s}},\n" % (
            name, length, mps, off, tog, len(q), ", ".join(str(n) for n, _, _ in q),
            ", ".join(str(t) for _, t, _ in q), out,
            ", ".join("{%s}" % ", ".join(str(-1 if b is None else b) for b in pg)
                      for _, _, pg in q)))
    w("};\n")
    w("struct ehci_ref_open {\n\tconst char *name;\n\tint speed, addr, ep, mps, type, hubaddr, "
      "hubport;\n\tuint32_t endp, endphub;\n};\n")
    w("static const struct ehci_ref_open ehci_ref_opens[] = {\n")
    for name, speed, addr, ep, mps, xt, ha, hp in OPENS:
        endp, hub = qh_words(speed, addr, ep, mps, xt, ha, hp)
        w("\t{\"%s\", %d, %d, 0x%x, 0x%x, %d, %d, %d, 0x%08xu, 0x%08xu},\n" % (
            name, speed, addr, ep, mps, xt, ha, hp, endp, hub))
    w("};\n")
    w("struct ehci_ref_desc {\n\tconst char *name;\n\tint value, length, n;\n\t"
      "uint8_t bytes[64];\n};\n")
    w("static const struct ehci_ref_desc ehci_ref_descs[] = {\n")
    for name, value, length, ans in DESCRIPTORS:
        w("\t{\"%s\", 0x%04x, %d, %d, %s},\n" % (name, value, length, len(ans), c_bytes(ans)))
    w("};\n")
    w("struct ehci_ref_hubd {\n\tint nports, ppc, n;\n\tuint8_t bytes[16];\n};\n")
    w("static const struct ehci_ref_hubd ehci_ref_hubds[] = {\n")
    for nports, ppc in ((4, 1), (6, 0), (8, 1), (9, 1), (15, 0)):
        d = hub_desc(nports, ppc)
        w("\t{%d, %d, %d, %s},\n" % (nports, ppc, len(d), c_bytes(d)))
    w("};\n")
    w("struct ehci_ref_portst {\n\tuint32_t reg;\n\tint isreset;\n\tuint16_t status, change;\n};\n")
    w("static const struct ehci_ref_portst ehci_ref_portsts[] = {\n")
    for reg, isr in PORT_REGS:
        s, c = port_status(reg, isr)
        w("\t{0x%08xu, %d, 0x%04x, 0x%04x},\n" % (reg, isr, s, c))
    w("};\n")
    w("struct ehci_ref_feature {\n\tint clear, feature;\n\tuint32_t reg;\n\t"
      "int outcome; // 0 refused, 1 nothing written, 2 written\n\tuint32_t written;\n};\n")
    w("static const struct ehci_ref_feature ehci_ref_features[] = {\n")
    for clear in (1, 0):
        for feat in FEATURES:
            for reg in FEATURE_REGS:
                r = feature_write(clear, feat, reg)
                outcome = 0 if r == "refused" else 1 if r is None else 2
                w("\t{%d, %d, 0x%08xu, %d, 0x%08xu},\n" % (
                    clear, feat, reg, outcome, r if outcome == 2 else 0))
    w("};\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    with open(args.out, "w") as f:
        header(f.write)


if __name__ == "__main__":
    main()
