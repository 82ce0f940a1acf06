#!/usr/bin/env python3
"""Device requests (message type 5) as a daemon writes them, in both
envelope forms, encoded here from the wire rules (TLV elements and IDR
images) and the device message's field list, independently of the kernel's
codecs.

Writes one file of records: u16 name length, name, u32 length, bytes.
Usage: ifmsg_requests.py OUT
"""
import struct
import sys

TLV_MAGIC, IDR_MAGIC = 0x5011, 0x5022
IFD_TYPE, IFD_VERSION = 5, 106
SLOT_NONE = 255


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
    return el(2, u8(IFD_VERSION)) + el(3, u8(IFD_TYPE)) + el(4, u8(op)) + el(7, u32(seq))


def tlv_device(d):
    out = el(1, tlv_hdr(d["op"], d["seq"]))
    if "index" in d:
        out += el(3, u16(d["index"]))
    if "flags" in d:
        out += el(5, u32(d["flags"]))
    if d.get("name") is not None:
        out += el(16, d["name"])
    if d.get("media"):
        # Media record: no slot (field 13).
        out += el(20, el(13, u8(SLOT_NONE)))
    return struct.pack("<III", TLV_MAGIC, len(out), IFD_TYPE) + out


class Image:
    """IDR: every field in order at natural alignment."""

    def __init__(self):
        self.b = bytearray()

    def align(self, n):
        self.b += b"\0" * (-len(self.b) % n)

    def put(self, fmt, v, al):
        self.align(al)
        self.b += struct.pack("<" + fmt, v)

    def u8(self, v):
        self.put("B", v, 1)

    def u16(self, v):
        self.put("H", v, 2)

    def u32(self, v):
        self.put("I", v, 4)

    def u64(self, v):
        self.put("Q", v, 4)

    def bytes_(self, data):
        self.u32(len(data))
        self.b += data

    def nested(self, img):
        self.align(4)
        self.b += img.done()

    def done(self):
        self.align(4)
        return bytes(self.b)


def idr_device(d):
    """Requests without a media element (reads, changes and deletes)."""
    h = Image()
    h.u32(0)
    for v in (IFD_VERSION, IFD_TYPE, d["op"], 0):
        h.u8(v)
    h.u32(0)            # length
    h.u32(d["seq"])
    h.u32(0)            # sender
    h.u16(0)            # header length
    h.u8(0)
    h.u32(0)            # no attachments
    m = Image()
    m.nested(h)
    m.u64(0)            # 2 opaque
    m.u16(d.get("index", 0))
    m.u16(0)
    m.u32(d.get("flags", 0))
    m.u16(0)
    for _ in range(2):  # 7, 8 times
        t = Image()
        t.u32(0)
        t.u32(0)
        m.nested(t)
    m.u32(0)            # 9 generation
    m.u8(0)
    m.u16(0)
    m.u16(0)
    m.u32(0)            # 13
    i = Image()
    i.u32(0)
    m.nested(i)         # 14 SNMP index
    m.u8(0)             # 15 info count
    m.bytes_(d.get("name") or b"")
    for _ in range(4):  # 17-20: empty sequences
        m.u32(0)
    m.u16(0)
    m.u32(0)
    m.u32(0)
    m.u32(0)
    body = m.done()
    return struct.pack("<III", IDR_MAGIC, len(body), IFD_TYPE) + body


A, B = b"qvte5a\0", b"qvte5b\0"


def requests():
    rows = [
        ("tlv_add", tlv_device, dict(op=1, seq=11, name=A, media=True)),
        ("tlv_add_again", tlv_device, dict(op=1, seq=12, name=A, media=True)),
        ("tlv_get", tlv_device, dict(op=4, seq=13, name=A)),
        ("idr_get", idr_device, dict(op=4, seq=14, name=A)),
        ("idr_getnext", idr_device, dict(op=5, seq=15, name=None)),
        ("tlv_change", tlv_device, dict(op=2, seq=16, name=A, flags=0x100, media=True)),
        ("idr_change_reply", idr_device, dict(op=9, seq=17, name=A, flags=0x101)),
        ("tlv_add_reply", tlv_device, dict(op=8, seq=18, name=B, media=True)),
        ("idr_delete", idr_device, dict(op=3, seq=19, name=B)),
        ("tlv_change_reply", tlv_device, dict(op=9, seq=20, name=A, flags=0, media=True)),
        ("tlv_delete", tlv_device, dict(op=3, seq=21, name=A)),
        ("idr_get_gone", idr_device, dict(op=4, seq=22, name=A)),
        ("tlv_get_gone", tlv_device, dict(op=4, seq=23, name=A)),
        ("tlv_name_open", tlv_device, dict(op=4, seq=24, name=b"qvte5a")),
        ("idr_name_open", idr_device, dict(op=4, seq=25, name=b"qvte5a")),
        ("tlv_name_60", tlv_device, dict(op=1, seq=26, name=b"qvt" + b"x" * 57 + b"\0",
                                          media=True)),
        ("tlv_add_re", tlv_device, dict(op=1, seq=27, name=A, media=True)),
        ("tlv_delete_re", tlv_device, dict(op=3, seq=28, name=A)),
        ("tlv_add_at", tlv_device, dict(op=8, seq=29, name=b"qvte5c\0", index=300,
                                         media=True)),
        ("idr_delete_at", idr_device, dict(op=3, seq=30, name=b"qvte5c\0")),
    ]
    return [(n, f(d)) for n, f, d in rows]


def main():
    with open(sys.argv[1], "wb") as f:
        for name, data in requests():
            f.write(struct.pack("<H", len(name)) + name.encode())
            f.write(struct.pack("<I", len(data)) + data)


if __name__ == "__main__":
    main()
