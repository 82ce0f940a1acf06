#!/usr/bin/env python3
"""CIS images of 16-bit cards for the PC Card model, written from the PC
Card tuple layout (code, link byte, data) on its own, apart from the
kernel's parser. Each image is the attribute-memory CIS (byte k lies at
card address 2k), an optional common-memory CIS (byte k at address k) and
the byte stream that the "pccard%u.cis" node hands out for it: every tuple
as code, length and data, null and end tuples as their single code byte.

    pccard_cis.py --header OUT.h
"""
import argparse
import struct


def tpl(code, data=b""):
    assert len(data) < 256
    return bytes([code, len(data)]) + bytes(data)


END = bytes([0xFF])
NULL = bytes([0x00])
LINKTARGET = tpl(0x13, b"CIS")
NO_LINK = tpl(0x14)


def vers1(major, minor, strings, extra=b""):
    body = bytes([major, minor])
    for s in strings:
        body += s.encode() + b"\0"
    return tpl(0x15, body + extra + b"\xff")


def manfid(m, p, ext=None):
    body = struct.pack("<HH", m, p)
    if ext is not None:
        body += bytes([ext])
    return tpl(0x20, body)


def funcid(kind):
    return tpl(0x21, bytes([kind, 0]))


def funce_lan(nid):
    return tpl(0x22, bytes([4, len(nid)]) + bytes(nid))


def config(last, base, mask, rasz=2, rmsz=1):
    sizes = (rasz - 1) | ((rmsz - 1) << 2)
    return tpl(0x1A, bytes([sizes, last]) + base.to_bytes(rasz, "little")
               + mask.to_bytes(rmsz, "little"))


def io_ranges(ranges, lines=10, io8=True, io16=True):
    """I/O byte with ranges: 2-byte starts, 1-byte lengths."""
    b = 0x80 | lines | (0x20 if io8 else 0) | (0x40 if io16 else 0)
    out = bytes([b, (len(ranges) - 1) | (2 << 4) | (1 << 6)])
    for start, length in ranges:
        out += struct.pack("<HB", start, length - 1)
    return out


def cftable(num, default=False, iface=None, io=None, irq=None, mem=None,
            misc=None, power=b"", irq_one=None):
    """io: raw I/O bytes; irq: a 16-bit mask; irq_one: one IRQ number, no
    mask; mem: (length, cardaddr); power: raw power-description bytes (one
    description)."""
    idx = num | (0x40 if default else 0) | (0x80 if iface is not None else 0)
    body = bytes([idx])
    if iface is not None:
        body += bytes([iface])
    feat = (1 if power else 0) | (0x08 if io is not None else 0) \
        | (0x10 if irq is not None or irq_one is not None else 0) \
        | (0x80 if misc is not None else 0)
    if mem is not None:
        feat |= 2 << 5
    body += bytes([feat]) + power
    if io is not None:
        body += io
    if irq is not None:
        body += bytes([0x30]) + struct.pack("<H", irq)   # level, mask follows
    if irq_one is not None:
        body += bytes([0x20 | irq_one])   # level, that IRQ alone
    if mem is not None:
        body += struct.pack("<HH", mem[0] // 256, mem[1] // 256)
    if misc is not None:
        body += bytes([misc])
    return tpl(0x1B, body)


def longlink_mfc(links):
    body = bytes([len(links)])
    for common, addr in links:
        body += bytes([1 if common else 0]) + struct.pack("<I", addr)
    return tpl(0x06, body)


def checksum(offset, count, value):
    return tpl(0x10, struct.pack("<hHB", offset, count, value))


def raw_stream(cis):
    """What the node hands out: the tuples of a chain up to its end."""
    out, i = b"", 0
    while i < len(cis):
        code = cis[i]
        if code in (0x00, 0xFF):
            out += bytes([code])
            i += 1
            if code == 0xFF:
                break
            continue
        n = cis[i + 1]
        out += cis[i:i + 2 + n]
        i += 2 + n
    return out


def io_card():
    """One network function: entry 0x20 (default, 32 ports anywhere, IRQ
    mask), 0x21 a copy of it with a second space, an audio entry, then one
    with a single IRQ."""
    return (vers1(5, 0, ["KESTOVA", "Model 16", "rev A", "x"])
            + manfid(0x1234, 0x5678, 3) + funcid(6)
            + funce_lan([0x02, 0x00, 0x5e, 0x10, 0x20, 0x30])
            + config(0x23, 0x400, 0x0F)
            + cftable(0x20, default=True, iface=0x41, io=bytes([0x05]),
                      irq=0xDEB8)
            + cftable(0x21, io=io_ranges([(0, 16), (0, 8)]))
            + cftable(0x22, misc=0x08)
            + cftable(0x23, irq_one=9)
            + NO_LINK + END)


IMAGES = {}


def image(name, attr, common=b"", raw=None):
    IMAGES[name] = (attr, common, raw if raw is not None else raw_stream(attr))


image("io_card", io_card())
# A fixed disk (function 4) whose one entry asks for 16 contiguous ports
# anywhere, for the ATA disk model of the system test's atamodel module.
image("ata_disk", vers1(4, 1, ["KESTOVA", "ATA Flash Disk"]) + manfid(0x1234, 0x0a7a)
      + funcid(4) + config(1, 0x200, 0x0F)
      + cftable(1, default=True, iface=0x41, io=io_ranges([(0, 16)]), irq=0xDEB8)
      + NO_LINK + END)
# The same disk as a card that does not call itself one, known by its
# product strings (the FREECOM entry of ata_pccard_products), with an 8-port
# window and its control register as a second, 1-port range.
image("ata_disk8", vers1(4, 1, ["FREECOM", "PCCARD-IDE"]) + manfid(0x1234, 0x0a78)
      + funcid(8) + config(1, 0x200, 0x0F)
      + cftable(1, default=True, iface=0x41, io=io_ranges([(0, 8), (0, 1)]), irq=0xDEB8)
      + NO_LINK + END)
# Memory entries only: no configuration can be chosen.
image("memonly", vers1(4, 1, ["KESTOVA", "Memory"]) + manfid(0x1234, 0x0001)
      + funcid(1) + config(1, 0x200, 0x03)
      + cftable(1, default=True, iface=0x00, mem=(0x1000, 0))
      + cftable(2, iface=0x00, mem=(0x2000, 0x1000)) + NO_LINK + END)
# The first I/O entry names port 0x3f8 (COM1's, held by sio) beside a
# free range: it fails and what it held is given back; the second fits.
image("fallback", vers1(5, 0, ["KESTOVA", "Fallback"])
      + manfid(0x1234, 0x0002) + funcid(2) + config(2, 0x300, 0x03)
      + cftable(1, default=True, iface=0x41,
                io=io_ranges([(0, 16), (0x3F8, 8)]), irq=0x0800)
      + cftable(2, io=io_ranges([(0, 8)])) + NO_LINK + END)
# Two functions behind a long-link MFC; a function declared before the
# link is dropped at the first end tuple. The first chain is in attribute
# memory, the second in common memory: each chain is read in its own space.
F0, F1 = 0x100, 0x40    # tuple positions of the two chains (attribute, common)
mfc_head = (vers1(5, 0, ["KESTOVA", "Two"]) + manfid(0x1234, 0x0003)
            + funcid(9) + config(1, 0x800, 0x01)
            + cftable(5, default=True, iface=0x41, io=bytes([0x04]))
            + longlink_mfc([(False, F0), (True, F1)]) + NO_LINK + END)
fchain0 = LINKTARGET + funcid(6) + config(0x07, 0x800, 0x3FF, rmsz=2) + cftable(
    0x07, default=True, iface=0x41, io=io_ranges([(0, 16)]), irq=0xDEB8) + END
fchain1 = LINKTARGET + funcid(2) + config(0x27, 0x900, 0x3FF, rmsz=2) + cftable(
    0x27, default=True, iface=0x41, io=io_ranges([(0, 8)]), irq=0xDEB8) + END
twofunc = bytearray(mfc_head.ljust(F0, b"\xff"))
twofunc += fchain0
image("twofunc", bytes(twofunc), bytes(F1) + fchain1,
      raw=raw_stream(mfc_head) + raw_stream(fchain0) + raw_stream(fchain1))
# No no-link tuple: the walk goes on into common memory at 0.
nolink_attr = (manfid(0x1234, 0x0004) + funcid(6) + config(1, 0x200, 0x03)
               + cftable(1, default=True, iface=0x41, io=bytes([0x03]))
               + END)
nolink_common = LINKTARGET + vers1(5, 0, ["COMMON", "Chain"]) + END
image("nolink", nolink_attr, nolink_common,
      raw=raw_stream(nolink_attr) + raw_stream(nolink_common))
# The same without a link target in common memory: the walk ends there.
image("nolink_notarget", nolink_attr, vers1(5, 0, ["NOT", "Linked"]) + END,
      raw=raw_stream(nolink_attr))
# A serial function at fixed ports, where the pccard-sio boot puts one of
# QEMU's 16550s: the card's UART answers there.
image("serial_card", vers1(5, 0, ["KESTOVA", "Serial 16"]) + manfid(0x1234, 0x0010)
      + funcid(2) + config(1, 0x200, 0x03)
      + cftable(1, default=True, iface=0x41, io=io_ranges([(0x280, 8)]), irq=0xDEB8)
      + NO_LINK + END)
# No manufacturer tuple, and a quirk's vendor string with another product:
# no quirk applies, the CIS's own function is used.
image("noids", vers1(5, 0, ["NDC", "Token Ring"]) + funcid(6)
      + config(1, 0x200, 0x03)
      + cftable(1, default=True, iface=0x41, io=bytes([0x03]))
      + NO_LINK + END)
# The NDC card: whatever its CIS says, the quirk's function is used.
image("ndc", vers1(4, 1, ["NDC", "Ethernet", "A"]) + funcid(2)
      + config(1, 0x200, 0x03)
      + cftable(1, default=True, iface=0x41, io=bytes([0x03]))
      + NO_LINK + END)
# A checksum over the first four CIS bytes that does not match; four
# strings with bytes after them; a null tuple; the entry with the default's
# number updates the listed default.
vers = vers1(5, 0, ["One", "Two", "Three", "Four"], extra=b"Five\0Six\0")
sum4 = sum(vers[:4]) & 0xFF
cks = checksum(-len(vers), 4, (sum4 + 1) & 0xFF)
image("checks", vers + cks + NULL + manfid(0x1234, 0x0005) + funcid(6)
      + config(3, 0x200, 0x03)
      + cftable(1, default=True, iface=0x41, io=bytes([0x04]), irq=0x0800)
      + cftable(1, io=bytes([0x06]))
      + cftable(2) + NO_LINK + END)
# A card whose CIS is fine, with a matching checksum (no message).
vers_ok = vers1(5, 0, ["Sum", "Ok"])
image("checksum_ok", vers_ok + checksum(-len(vers_ok), 4, sum(vers_ok[:4]) & 0xFF)
      + manfid(0x1234, 0x0006) + funcid(6) + config(1, 0x200, 0x03)
      + cftable(1, default=True, iface=0x41, io=bytes([0x04]))
      + NO_LINK + END)


def carray(name, data):
    body = ", ".join("0x%02x" % b for b in data) or "0"
    return "static const uint8_t %s[] = {%s};\n" % (name, body)


def header():
    out = ["// Written by tests/kernel/pccard_cis.py; do not edit.\n",
           "#pragma once\n#include <stdint.h>\n\n",
           "struct pccis_image {\n\tconst char *name;\n"
           "\tconst uint8_t *attr;\n\tint attr_len;\n"
           "\tconst uint8_t *common;\n\tint common_len;\n"
           "\tconst uint8_t *raw;\n\tint raw_len;\n};\n\n"]
    for name, (attr, common, raw) in IMAGES.items():
        out.append(carray("pccis_%s_attr" % name, attr))
        out.append(carray("pccis_%s_common" % name, common))
        out.append(carray("pccis_%s_raw" % name, raw))
    out.append("static const struct pccis_image pccis_images[] = {\n")
    for name, (attr, common, raw) in IMAGES.items():
        out.append("\t{\"%s\", pccis_%s_attr, %d, pccis_%s_common, %d, "
                   "pccis_%s_raw, %d},\n"
                   % (name, name, len(attr), name, len(common), name, len(raw)))
    out.append("};\n")
    out.append("#define PCCIS_NIMAGES %d\n" % len(IMAGES))
    return "".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--header", required=True)
    args = ap.parse_args()
    with open(args.header, "w") as f:
        f.write(header())


if __name__ == "__main__":
    main()
