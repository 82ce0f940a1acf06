#!/usr/bin/env python3
"""A second transcription of the USB records, typed apart from the kernel's,
for tests/host/usb_ref_test.cc: the 8-byte standard requests each encoder
sends, the 372-byte device-information record, the 384-byte event record
and the 24-byte control-request record packed with struct from chosen field
values, and the quirk table."""

import argparse
import struct

# (encoder, arguments, (bmRequestType, bRequest, wValue, wIndex, wLength))
REQUESTS = [
    ("get_desc", (1, 0, 18), (0x80, 6, 0x0100, 0, 18)),
    ("get_desc", (2, 3, 9), (0x80, 6, 0x0203, 0, 9)),
    ("get_desc", (3, 0x45, 255), (0x80, 6, 0x0345, 0, 255)),
    ("get_device_desc", (), (0x80, 6, 0x0100, 0, 18)),
    ("get_config_desc", (1,), (0x80, 6, 0x0201, 0, 9)),
    ("get_config_desc_full", (2, 300), (0x80, 6, 0x0202, 0, 300)),
    ("get_device_status", (), (0x80, 0, 0, 0, 2)),
    ("get_hub_status", (), (0xa0, 0, 0, 0, 4)),
    ("get_port_status", (7,), (0xa3, 0, 0, 7, 4)),
    ("set_address", (93,), (0x00, 5, 93, 0, 0)),
    ("get_config", (), (0x80, 8, 0, 0, 1)),
    ("set_hub_feature", (1,), (0x20, 3, 1, 0, 0)),
    ("clear_hub_feature", (0,), (0x20, 1, 0, 0, 0)),
    ("set_port_feature", (3, 8), (0x23, 3, 8, 3, 0)),
    ("clear_port_feature", (4, 20), (0x23, 1, 20, 4, 0)),
    ("get_report_descriptor", (2, 77), (0x81, 6, 0x2200, 2, 77)),
    ("set_config", (5,), (0x00, 9, 5, 0, 0)),
    ("clear_endpoint_stall", (0x81,), (0x02, 1, 0, 0x81, 0)),
    ("clear_endpoint_stall_async", (0x02,), (0x02, 1, 0, 0x02, 0)),
]

# vendor, product, release, flags
QUIRKS = [
    (0x0458, 0x0001, 0x0100, 0x0001), (0x1608, 0x0001, 0x0094, 0x0002),
    (0x04fa, 0x4201, 0x00a2, 0x0010), (0x04fa, 0x4201, 0x00a2, 0x0100),
    (0x04d2, 0x0070, 0x0103, 0x0010), (0x04d2, 0xff05, 0x0000, 0x0040),
    (0x05c7, 0x2011, 0x0110, 0x0080), (0x0566, 0x2802, 0x0001, 0x0080),
    (0x0711, 0x0100, 0x0102, 0x0020), (0x0711, 0x0210, 0x0102, 0x0020),
    (0x0870, 0x0001, 0x0100, 0x1000), (0x0474, 0x0701, 0x0000, 0x1000),
    (0x0451, 0x1446, 0x0110, 0x0200), (0x0562, 0x0001, 0x0009, 0x0400),
    (0x1527, 0x0201, 0x0100, 0x0800), (0x03f0, 0x0004, 0xffff, 0x2000),
    (0x03f0, 0x0104, 0xffff, 0x2000), (0x03f0, 0x0204, 0xffff, 0x2000),
    (0x03f0, 0x0304, 0xffff, 0x2000), (0x03f0, 0x0404, 0xffff, 0x2000),
    (0x03f0, 0x0212, 0xffff, 0x2000), (0x0499, 0x4000, 0xffff, 0x1000),
    (0x0499, 0x4004, 0xffff, 0x1000), (0x0499, 0x4001, 0xffff, 0x1000),
    (0x0499, 0x4002, 0xffff, 0x1000), (0x05c6, 0x3196, 0xffff, 0x1000),
    (0x1004, 0x6000, 0xffff, 0x1000), (0x05db, 0x000b, 0x0100, 0x1000),
    (0x051d, 0x0002, 0xffff, 0x8000), (0x1163, 0x0100, 0xffff, 0x8000),
    (0x0463, 0x0001, 0xffff, 0x8000), (0x0463, 0xffff, 0xffff, 0x8000),
]

# The device-information record: bus, address, 2 pad, cookie, product[128],
# vendor[128], release[8], product id, vendor id, release number, class,
# subclass, protocol, configuration, speed, pad, power, ports,
# 4 device names of 16, 16 port bytes.
DEVINFO = "<BB2xI128s128s8sHHHBBBBBxii64s16s"
DEVINFO_VALUES = dict(bus=3, addr=0x41, cookie=0x11223344, product=b"Widget",
                      vendor=b"Acme", release=b"2.13", productNo=0xbeef,
                      vendorNo=0x1234, releaseNo=0x0213, cls=9, subclass=1,
                      protocol=2, config=7, speed=3, power=-5, nports=0x01020304,
                      devnames=[b"uhub4", b"ufake12", b"", b"abcdefghijklmno"],
                      ports=bytes(range(0xf0, 0x100)))

EVENT_HEAD = "<iII"
CTLREQ = "<i8sIii"  # address, request, data pointer (i386), flags, actual


def devinfo_bytes(v):
    names = b"".join(n.ljust(16, b"\0") for n in v["devnames"])
    b = struct.pack(DEVINFO, v["bus"], v["addr"], v["cookie"], v["product"],
                    v["vendor"], v["release"], v["productNo"], v["vendorNo"],
                    v["releaseNo"], v["cls"], v["subclass"], v["protocol"],
                    v["config"], v["speed"], v["power"], v["nports"], names,
                    v["ports"])
    assert len(b) == 372
    return b


def cbytes(b):
    return "{" + ", ".join("0x%02x" % x for x in b) + "}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    out = ['// Written by usb_ref.py: the records packed by Python.',
           '#include "usb_ref.h"', '']
    out.append("const struct usb_req_ref usb_req_refs[] = {")
    for name, args, req in REQUESTS:
        args4 = list(args) + [0] * (4 - len(args))
        b = struct.pack("<BBHHH", *req)
        out.append('\t{"%s", {%s}, %s},' % (name, ", ".join(str(x) for x in args4), cbytes(b)))
    out.append("};")
    out.append("const int usb_req_refs_count = %d;" % len(REQUESTS))
    out.append("const struct usb_quirk_ref usb_quirk_refs[] = {")
    for q in QUIRKS:
        out.append("\t{0x%04x, 0x%04x, 0x%04x, 0x%04x}," % q)
    out.append("};")
    out.append("const int usb_quirk_refs_count = %d;" % len(QUIRKS))
    di = devinfo_bytes(DEVINFO_VALUES)
    out.append("const unsigned char usb_devinfo_ref[372] = %s;" % cbytes(di))
    ev = struct.pack(EVENT_HEAD, 3, 1700000000, 123456000) + di
    assert len(ev) == 384
    out.append("const unsigned char usb_event_devinfo_ref[384] = %s;" % cbytes(ev))
    drv = struct.pack(EVENT_HEAD + "I16s", 5, 7, 8000, 0xcafef00d, b"umass0") + bytes(352)
    assert len(drv) == 384
    out.append("const unsigned char usb_event_driver_ref[384] = %s;" % cbytes(drv))
    cr = struct.pack(CTLREQ, 17, struct.pack("<BBHHH", 0xc0, 6, 0x0100, 0, 18),
                     0x08049000, 4, 18)
    assert len(cr) == 24
    out.append("const unsigned char usb_ctlreq_ref[24] = %s;" % cbytes(cr))
    out.append("const unsigned char usb_stats_ref[16] = %s;" %
               cbytes(struct.pack("<4I", 11, 22, 33, 44)))
    with open(a.out, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
