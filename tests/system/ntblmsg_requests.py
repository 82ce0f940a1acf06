#!/usr/bin/env python3
"""Name-table requests (message type 28) as a daemon writes them, in both
envelope forms, encoded here from the wire rules (TLV elements, IDR images)
and the name-table message's field list, independently of the kernel's
codecs; and route-table requests that make a table of a logical router.

Writes one file of records: u16 name length, name, u32 length, bytes.
Usage: ntblmsg_requests.py OUT
"""
import struct
import sys

TLV_MAGIC, IDR_MAGIC = 0x5011, 0x5022
NTBL_TYPE, NTBL_VERSION = 28, 99


def pad4(b):
    return b + b"\0" * (-len(b) % 4)


def el(num, value):
    return struct.pack("<II", num, len(value)) + pad4(value)


def tlv_hdr(version, mtype, op, seq):
    return (el(2, struct.pack("<B", version)) + el(3, struct.pack("<B", mtype)) +
            el(4, struct.pack("<B", op)) + el(7, struct.pack("<I", seq)))


def tlv_ntbl(op, seq, table, nid=0, name=None, data=None):
    out = el(1, tlv_hdr(NTBL_VERSION, NTBL_TYPE, op, seq))
    out += el(3, struct.pack("<H", nid)) + el(4, struct.pack("<B", table))
    if name is not None:
        out += el(5, name)
    if data is not None:
        out += el(6, data)
    return struct.pack("<III", TLV_MAGIC, len(out), NTBL_TYPE) + out


class Image:
    """IDR: every field in order at its natural alignment (at most 4)."""

    def __init__(self):
        self.b = bytearray()

    def put(self, fmt, v, al):
        self.b += b"\0" * (-len(self.b) % al)
        self.b += struct.pack("<" + fmt, v)

    def bytes_(self, data):
        self.put("I", len(data), 4)
        self.b += data

    def done(self):
        self.b += b"\0" * (-len(self.b) % 4)
        return bytes(self.b)


def idr_hdr(img, version, mtype, op, seq):
    img.put("I", 0, 4)
    for v in (version, mtype, op, 0):
        img.put("B", v, 1)
    for v in (0, seq, 0):           # length, sequence, sender
        img.put("I", v, 4)
    img.put("H", 0, 2)
    img.put("B", 0, 1)
    img.put("I", 0, 4)              # no attachments


def idr_ntbl(op, seq, table, nid=0, name=None, data=None):
    m = Image()
    idr_hdr(m, NTBL_VERSION, NTBL_TYPE, op, seq)
    m.put("Q", 0, 4)
    m.put("H", nid, 2)
    m.put("B", table, 1)
    m.bytes_(name or b"")
    m.bytes_(data or b"")
    m.put("B", 0, 1)
    body = m.done()
    return struct.pack("<III", IDR_MAGIC, len(body), NTBL_TYPE) + body


def tlv_table(op, seq, af, table, name, lrid):
    out = el(1, tlv_hdr(98, 1, op, seq)) + el(3, struct.pack("<H", table))
    out += el(4, struct.pack("<B", af)) + el(14, struct.pack("<B", lrid)) + el(25, name)
    return struct.pack("<III", TLV_MAGIC, len(out), 1) + out


def requests():
    long_ok = b"L" * 253 + b"\0"      # 254 bytes with the NUL
    rows = {
        "add_gold": dict(op=1, seq=11, table=4, name=b"gold\0"),
        "add_gold_again": dict(op=1, seq=12, table=4, name=b"gold\0"),
        "get_gold": dict(op=4, seq=13, table=4, name=b"gold\0"),
        "delete_gold": dict(op=3, seq=14, table=4, name=b"gold\0"),
        "add_t1": dict(op=1, seq=15, table=1, name=b"first\0", data=b"\1\2\3\4\5"),
        "first_t1": dict(op=5, seq=16, table=1),
        "delete_t1": dict(op=3, seq=17, table=1, nid=129),
        "add_long": dict(op=1, seq=18, table=4, name=long_ok),
        "get_long": dict(op=4, seq=19, table=4, name=long_ok),
        "delete_long": dict(op=3, seq=20, table=4, name=long_ok),
        "add_lr": dict(op=1, seq=21, table=3, nid=6, name=b"router6\0"),
        "delete_lr": dict(op=3, seq=22, table=3, nid=6),
        "get_lr": dict(op=4, seq=23, table=3, nid=6),
        # Refusals.
        "add_no_name": dict(op=1, seq=31, table=4),
        "add_unterminated": dict(op=1, seq=32, table=4, name=b"abc"),
        "add_255": dict(op=1, seq=33, table=4, name=b"L" * 254 + b"\0"),
        "add_table_5": dict(op=1, seq=34, table=5, name=b"x\0"),
        "get_table_2": dict(op=4, seq=35, table=2, nid=1),
        "get_missing": dict(op=4, seq=36, table=4, nid=2000),
        "change": dict(op=2, seq=37, table=4, name=b"gold\0"),
        "add_far_id": dict(op=1, seq=38, table=4, nid=3000, name=b"far\0"),
    }
    out = []
    for name, r in rows.items():
        out.append(("idr_" + name, idr_ntbl(**r)))
        out.append(("tlv_" + name, tlv_ntbl(**r)))
    out.append(("lr_table_add", tlv_table(1, 41, 2, 0xffff, b"lr6-table\0", 6)))
    out.append(("lr_table_delete", tlv_table(3, 42, 2, 0xffff, b"lr6-table\0", 6)))
    return out


def main():
    with open(sys.argv[1], "wb") as f:
        for name, data in requests():
            f.write(struct.pack("<H", len(name)) + name.encode())
            f.write(struct.pack("<I", len(data)) + data)


if __name__ == "__main__":
    main()
