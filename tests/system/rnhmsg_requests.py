#!/usr/bin/env python3
"""Next-hop requests (message type 10) as a daemon writes them, in both
envelope forms, encoded here from the wire rules (TLV elements, IDR images)
and the next-hop message's field list, independently of the kernel's
codecs. An index of 0xa5a5a5a5 is a placeholder the test replaces with an
index it learned at run time.

Writes one file of records: u16 name length, name, u32 length, bytes.
Usage: rnhmsg_requests.py OUT
"""
import struct
import sys

TLV_MAGIC, IDR_MAGIC = 0x5011, 0x5022
RNH_TYPE, RNH_VERSION = 10, 109
PLACEHOLDER = 0xA5A5A5A5


def pad4(b):
    return b + b"\0" * (-len(b) % 4)


def el(num, value):
    return struct.pack("<II", num, len(value)) + pad4(value)


def u8(v):
    return struct.pack("<B", v)


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def tlv_hdr(op, seq):
    return (el(2, u8(RNH_VERSION)) + el(3, u8(RNH_TYPE)) + el(4, u8(op)) + el(7, u32(seq)))


def tlv_rnh(r):
    out = el(1, tlv_hdr(r["op"], r["seq"]))
    out += el(3, el(1, u32(r.get("index", 0))))
    out += el(6, u8(r.get("af", 2))) + el(7, u8(r.get("type", 0)))
    if r.get("subtype"):
        out += el(16, u8(r["subtype"]))
    if r.get("target"):
        out += el(12, u8(r["target"]))
    if "disc" in r:
        # Union: reserved word, body length, discriminator, body (an empty
        # member: every arm used here is one list or one byte string).
        out += el(21, struct.pack("<III", 0, 0, r["disc"]))
    if r.get("info_len"):
        out += el(22, u32(r["info_len"]))
    if r.get("flags2nd"):
        out += el(34, u32(r["flags2nd"]))
    return struct.pack("<III", TLV_MAGIC, len(out), RNH_TYPE) + out


class Image:
    """IDR: every field in order at its natural alignment (at most 4)."""

    def __init__(self):
        self.b = bytearray()

    def put(self, fmt, v, al):
        self.b += b"\0" * (-len(self.b) % al)
        self.b += struct.pack("<" + fmt, v)

    def done(self):
        self.b += b"\0" * (-len(self.b) % 4)
        return bytes(self.b)


def idr_rnh(r):
    m = Image()
    m.put("I", 0, 4)
    for v in (RNH_VERSION, RNH_TYPE, r["op"], 0):
        m.put("B", v, 1)
    for v in (0, r["seq"], 0):
        m.put("I", v, 4)
    m.put("H", 0, 2)
    m.put("B", 0, 1)
    m.put("I", 0, 4)                       # no attachments
    m.put("Q", 0, 4)                       # reserved 64-bit value
    m.put("I", r.get("index", 0), 4)       # next-hop index
    m.put("I", 0, 4)                       # second index
    m.put("I", 0, 4)                       # next-hop word
    for v in (r.get("af", 2), r.get("type", 0), 0, 0, 0, 0, r.get("target", 0), 0, 0, 0,
              r.get("subtype", 0), 0):
        m.put("B", v, 1)
    m.put("I", 0, 4)                       # gateways
    m.put("I", 0, 4)                       # local addresses
    m.put("I", 0, 4)                       # link-layer bytes
    m.put("I", 0, 4)                       # union: reserved word
    m.put("I", 4, 4)                       # body length
    m.put("I", r.get("disc", 0), 4)
    m.put("I", 0, 4)                       # an empty list or byte string
    m.put("I", r.get("info_len", 0), 4)
    m.put("H", 0, 2)                       # table id
    m.put("I", 0, 4)                       # label operations
    m.put("I", 0, 4)                       # label records
    m.put("I", 0, 4)                       # sample data
    m.put("I", 0, 4)                       # value at 140
    m.put("I", 0, 4)                       # kernel flags
    m.put("I", 0, 4)                       # target index
    m.put("I", 0, 4)                       # word 2
    for _ in range(64):
        m.put("I", 0, 4)                   # member indexes
    m.put("I", 0, 4)                       # member count
    m.put("I", 0, 4)
    m.put("I", 0, 4)
    m.put("I", r.get("flags2nd", 0), 4)    # second flags word
    m.put("B", 0, 1)
    m.put("H", 0, 2)                       # acknowledgement index
    m.put("I", 0, 4)
    m.put("I", 0, 4)
    m.put("I", 0, 4)                       # opaque data
    body = m.done()
    return struct.pack("<III", IDR_MAGIC, len(body), RNH_TYPE) + body


DISCARD, UNICAST, FLOOD, SERVICE = 0, 2, 21, 22
IFLIST_BUILD = 0x200000


def requests():
    P = PLACEHOLDER
    rows = {
        "first": dict(op=5, seq=51),
        "get": dict(op=4, seq=52, index=P),
        "next": dict(op=5, seq=53, index=P),
        "add_existing": dict(op=1, seq=54, type=UNICAST, index=P),
        "add_reply_existing": dict(op=8, seq=55, type=UNICAST, index=P),
        "delete_own": dict(op=3, seq=56, type=UNICAST, index=P),
        "delete_nothing": dict(op=3, seq=57, type=UNICAST),
        "get_nothing": dict(op=4, seq=58, type=UNICAST, index=0x7ffffff0),
        "family_76": dict(op=4, seq=59, af=76, index=P),
        # The information rules.
        "info_len_alone": dict(op=1, seq=61, type=UNICAST, info_len=4),
        "flood_subtype_4": dict(op=1, seq=62, type=FLOOD, subtype=4, disc=6),
        "flood_wrong_type": dict(op=1, seq=63, type=UNICAST, disc=6),
        "service_wrong_type": dict(op=1, seq=64, type=UNICAST, disc=5, info_len=4),
        "service_change": dict(op=2, seq=65, type=SERVICE, disc=5, info_len=4),
        "service_no_len": dict(op=1, seq=66, type=SERVICE, disc=5),
        "list_no_len": dict(op=1, seq=67, type=3, disc=3),
        "iflist_delete": dict(op=3, seq=68, type=19, disc=1, info_len=4),
        "iflist_add": dict(op=1, seq=69, type=19, disc=1, info_len=4),
        "iflist_get_nothing": dict(op=4, seq=70, type=19, disc=1),
        # Lists a request may build: a length of whole members, some
        # members, and (for an indirect next hop) family 2 or 28.
        "iflist_build_odd": dict(op=1, seq=71, type=19, disc=1, info_len=6,
                                 flags2nd=IFLIST_BUILD),
        "iflist_build_empty": dict(op=1, seq=72, type=19, disc=1, info_len=4,
                                   flags2nd=IFLIST_BUILD),
        "iflist_build_op_6": dict(op=6, seq=73, type=19, disc=1, info_len=4,
                                  flags2nd=IFLIST_BUILD),
        # Composites come from modules, never from a request.
        "composite_add": dict(op=1, seq=75, type=24),
        "composite_add_reply": dict(op=8, seq=76, type=24),
        # Flood records whose length names records the message lacks.
        "flood_len_no_records": dict(op=1, seq=77, type=FLOOD, af=50, disc=6,
                                     info_len=164),
        "iflist_indirect_af_3": dict(op=1, seq=74, type=5, target=10, af=3, disc=1,
                                     info_len=4),
        # An indirect next hop over a multirt one whose list names no unit.
        "iflist_indirect_empty": dict(op=1, seq=78, type=5, target=10, disc=1, info_len=4),
    }
    out = []
    for name, r in rows.items():
        out.append(("idr_" + name, idr_rnh(r)))
        out.append(("tlv_" + name, tlv_rnh(r)))
    return out


def main():
    with open(sys.argv[1], "wb") as f:
        for name, data in requests():
            f.write(struct.pack("<H", len(name)) + name.encode())
            f.write(struct.pack("<I", len(data)) + data)


if __name__ == "__main__":
    main()
