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


def idr_hdr(version, mtype, op, seq):
    h = Image()
    h.u32(0)
    for v in (version, mtype, op, 0):
        h.u8(v)
    h.u32(0)
    h.u32(seq)
    h.u32(0)
    h.u16(0)
    h.u8(0)
    h.u32(0)            # no attachments
    return h


def idx(v):
    i = Image()
    i.u32(v)
    return i


def timeval():
    t = Image()
    t.u32(0)
    t.u32(0)
    return t


IFL_TYPE, IFL_VERSION = 6, 107
IFF_TYPE, IFF_VERSION = 7, 102


def tlv_unit(u):
    out = el(1, el(2, u8(IFL_VERSION)) + el(3, u8(IFL_TYPE)) + el(4, u8(u["op"])) +
             el(7, u32(u["seq"])))
    out += el(3, u32(u.get("unit", 0)))
    if "index" in u:
        out += el(5, el(1, u32(u["index"])))
    if "flags" in u:
        out += el(6, u32(u["flags"]))
    if u.get("name") is not None:
        out += el(14, u["name"])
    for sa in u.get("lladdr", []):
        out += el(15, struct.pack("<III", 0, len(el(1, sa)), 0) + el(1, sa))
    return struct.pack("<III", TLV_MAGIC, len(out), IFL_TYPE) + out


def idr_unit(u):
    """Every field in declaration order; no addresses."""
    m = Image()
    m.nested(idr_hdr(IFL_VERSION, IFL_TYPE, u["op"], u["seq"]))
    m.u64(0)
    m.u32(u.get("unit", 0))
    m.u16(0)
    m.nested(idx(0))
    m.u32(u.get("flags", 0))
    m.u16(0)
    m.nested(idx(0))
    m.u32(0)
    m.nested(timeval())
    m.nested(timeval())
    m.u32(0)
    m.u32(0)
    m.bytes_(u.get("name") or b"")
    m.u32(0)            # 15 addresses
    m.bytes_(b"")       # 16 data
    m.u8(0)
    m.u16(0)
    m.u64(0)
    m.bytes_(b"")       # 20
    for _ in range(3):
        m.u8(0)
    m.u32(0)
    m.nested(idx(0))    # 26
    m.u16(0)
    m.u64(0)
    m.u32(0)
    m.u32(0)
    m.u16(0)            # 31
    m.u16(0)            # 33
    m.u32(0)            # 32 engine addresses
    m.u8(0)             # 34
    body = m.done()
    return struct.pack("<III", IDR_MAGIC, len(body), IFL_TYPE) + body


def tlv_family(f):
    hdr = el(2, u8(IFF_VERSION)) + el(3, u8(IFF_TYPE)) + el(4, u8(f["op"])) + el(7, u32(f["seq"]))
    if "info" in f:
        tlvs = f["info"]
        arm = el(1, tlvs)
        hdr += el(11, struct.pack("<III", 0, len(arm), 0x70000FF) + arm)
    for code, arm in f.get("atts", []):
        hdr += el(11, struct.pack("<III", 0, len(arm), code) + arm)
    out = el(1, hdr)
    out += el(3, u32(f.get("unit", 0))) + el(12, u8(f.get("af", 2)))
    if f.get("name") is not None:
        out += el(13, f["name"])
    for sa in f.get("addr", []):
        out += el(15, struct.pack("<III", 0, len(el(1, sa)), 0) + el(1, sa))
    if "info_len" in f:
        out += el(17, struct.pack("<Q", f["info_len"]))
        out += el(18, u8(f.get("info_count", 1)))
    return struct.pack("<III", TLV_MAGIC, len(out), IFF_TYPE) + out


def idr_family(f):
    m = Image()
    m.nested(idr_hdr(IFF_VERSION, IFF_TYPE, f["op"], f["seq"]))
    m.u64(0)
    m.u32(f.get("unit", 0))
    m.u16(0)
    m.nested(idx(0))
    m.u64(0)            # 6
    m.u8(0)             # 21
    m.u32(0)            # 7
    m.u32(0)            # 23
    m.u32(0)            # 8
    m.u32(0)            # 9
    m.u16(0)
    m.u16(0)
    m.u8(f.get("af", 2))
    m.bytes_(f.get("name") or b"")
    flt = Image()
    for _ in range(27):
        flt.u32(0)
    flt.bytes_(b"")
    m.nested(flt)       # 14
    m.u32(0)            # 15 addresses
    m.u8(0)
    m.u64(0)            # 17
    m.u8(0)
    m.u32(0)
    m.u64(0)
    m.u16(0)            # 22
    m.u16(0)            # 24
    body = m.done()
    return struct.pack("<III", IDR_MAGIC, len(body), IFF_TYPE) + body


IFA_TYPE, IFA_VERSION = 8, 101


def prefix(plen, addr):
    """A prefix element: its length in bits, then the address bytes."""
    return el(1, u16(plen)) + el(2, bytes(addr))


def tlv_address(a):
    """An address of a family: the local address, the subnet as the
    destination and the request's prefix length."""
    out = el(1, el(2, u8(IFA_VERSION)) + el(3, u8(IFA_TYPE)) + el(4, u8(a["op"])) +
             el(7, u32(a["seq"])))
    out += el(3, u32(a.get("unit", 0))) + el(8, u8(a.get("af", 2)))
    if "plen" in a:
        out += el(6, u16(a["plen"]))
    if a.get("name") is not None:
        out += el(11, a["name"])
    if "dest" in a:
        out += el(12, prefix(*a["dest"]))
    if "local" in a:
        out += el(13, prefix(*a["local"]))
    return struct.pack("<III", TLV_MAGIC, len(out), IFA_TYPE) + out


def tlv_env(mtype, version, d, fields):
    """An envelope of type mtype: the header, then (number, bytes) fields."""
    h = el(2, u8(version)) + el(3, u8(mtype)) + el(4, u8(d["op"])) + el(7, u32(d["seq"]))
    out = el(1, h) + b"".join(el(n, v) for n, v in fields)
    return struct.pack("<III", TLV_MAGIC, len(out), mtype) + out


def tlv_circuit(c):
    """Type 27, version 113: unit (3), circuit number (13), device name (22)."""
    return tlv_env(27, 113, c, [(3, u32(c.get("unit", 0))), (13, u32(c.get("vc", 0))),
                                (22, c["name"])])


def tlv_path(p):
    """Type 46, version 100: path identifier (6), device name (18)."""
    return tlv_env(46, 100, p, [(6, u16(p.get("vp", 0))), (18, p["name"])])


IFDEST_TYPE, IFDEST_VERSION = 18, 99


def tlv_dest(d):
    """Type 18: unit (3), device index (4), unit index (5), down flag (6),
    family (7), device name (9), destination prefix (10)."""
    fields = [(3, u16(d.get("unit", 0)))]
    if "index" in d:
        fields.append((5, el(1, u32(d["index"]))))
    fields += [(6, u8(d.get("flag", 0))), (7, u8(d.get("af", 2)))]
    if d.get("name") is not None:
        fields.append((9, d["name"]))
    if "prefix" in d:
        plen, addr = d["prefix"]
        fields.append((10, prefix(plen, addr)))
    return tlv_env(IFDEST_TYPE, IFDEST_VERSION, d, fields)


def idr_dest(d):
    """The same in IDR: every field in order, the prefix nested last."""
    m = Image()
    m.nested(idr_hdr(IFDEST_VERSION, IFDEST_TYPE, d["op"], d["seq"]))
    m.u64(0)                      # 2 aux
    m.u16(d.get("unit", 0))       # 3
    m.u16(0)                      # 4 device index
    m.nested(idx(d.get("index", 0)))
    m.u8(d.get("flag", 0))
    m.u8(d.get("af", 2))
    m.u8(0)                       # 8 spare
    m.bytes_(d.get("name") or b"")
    plen, addr = d.get("prefix", (0, []))
    p = Image()
    p.u16(plen)
    p.bytes_(bytes(addr))
    m.nested(p)
    body = m.done()
    return struct.pack("<III", IDR_MAGIC, len(body), IFDEST_TYPE) + body


# The images of empty messages have the sizes the codecs state.
assert len(idr_unit(dict(op=4, seq=0))) - 12 == 160
assert len(idr_family(dict(op=4, seq=0))) - 12 == 236
assert len(idr_dest(dict(op=4, seq=0))) - 12 == 60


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
    U = b"qvte5u\0"
    sa_empty = b""
    tlv16 = struct.pack("<HH", 1, 4)   # one 4-byte TLV
    rows += [
        ("tlv_udev", tlv_device, dict(op=1, seq=40, name=U, media=True)),
        ("tlv_udev_delete", tlv_device, dict(op=3, seq=41, name=U)),
        ("tlv_unit_add", tlv_unit, dict(op=1, seq=42, name=U, unit=7)),
        ("idr_unit_add_reply", idr_unit, dict(op=8, seq=43, name=U, unit=8)),
        ("tlv_unit_get", tlv_unit, dict(op=4, seq=44, name=U, unit=7)),
        ("idr_unit_get", idr_unit, dict(op=4, seq=45, name=U, unit=8)),
        ("idr_unit_getnext", idr_unit, dict(op=5, seq=46, name=U, unit=7)),
        ("tlv_unit_change_reply", tlv_unit, dict(op=9, seq=47, name=U, unit=7, flags=0x10)),
        ("idr_unit_change", idr_unit, dict(op=2, seq=48, name=U, unit=8, flags=0x40)),
        ("tlv_unit_empty_addr", tlv_unit, dict(op=1, seq=49, name=U, unit=9,
                                               lladdr=[sa_empty])),
        ("tlv_unit_delete", tlv_unit, dict(op=3, seq=50, name=U, unit=7)),
        ("idr_unit_delete", idr_unit, dict(op=3, seq=51, name=U, unit=8)),
        ("idr_unit_get_gone", idr_unit, dict(op=4, seq=52, name=U, unit=7)),
        ("tlv_fam_add", tlv_family, dict(op=1, seq=60, name=U, unit=7, af=2)),
        ("idr_fam_add_reply", idr_family, dict(op=8, seq=61, name=U, unit=7, af=28)),
        ("tlv_fam_get", tlv_family, dict(op=4, seq=62, name=U, unit=7, af=2)),
        ("idr_fam_get", idr_family, dict(op=4, seq=63, name=U, unit=7, af=28)),
        ("tlv_fam_change_reply", tlv_family, dict(op=9, seq=64, name=U, unit=7, af=2)),
        ("tlv_fam_empty_addr", tlv_family, dict(op=1, seq=65, name=U, unit=7, af=24,
                                                addr=[sa_empty])),
        ("tlv_fam_info_ok", tlv_family, dict(op=2, seq=66, name=U, unit=7, af=2,
                                             info=tlv16, info_len=4)),
        ("tlv_fam_info_long", tlv_family, dict(op=2, seq=67, name=U, unit=7, af=2,
                                               info=tlv16, info_len=64)),
        ("tlv_fam_delete", tlv_family, dict(op=3, seq=68, name=U, unit=7, af=2)),
        ("idr_fam_delete", idr_family, dict(op=3, seq=69, name=U, unit=7, af=28)),
        ("tlv_fam_get_gone", tlv_family, dict(op=4, seq=70, name=U, unit=7, af=2)),
    ]
    R = b"qvte5r\0"
    rows += [
        ("rep_dev_add", tlv_device, dict(op=8, seq=80, name=R, media=True)),
        ("rep_dev_del", tlv_device, dict(op=3, seq=81, name=R)),
        ("rep_unit_add", tlv_unit, dict(op=8, seq=82, name=R, unit=3)),
        ("rep_unit_del", tlv_unit, dict(op=3, seq=83, name=R, unit=3)),
        ("rep_fam_add", tlv_family, dict(op=1, seq=84, name=R, unit=3, af=2)),
        ("rep_fam_del", tlv_family, dict(op=3, seq=85, name=R, unit=3, af=2)),
    ]
    # IPv4 on the stand-in type: an address of 192.0.2.0/24.
    Q = b"qvte5i\0"
    net, host = (24, [192, 0, 2, 0]), (32, [192, 0, 2, 9])
    rows += [
        ("qa_dev", tlv_device, dict(op=1, seq=90, name=Q, media=True)),
        ("qa_unit", tlv_unit, dict(op=1, seq=91, name=Q, unit=0)),
        ("qa_fam", tlv_family, dict(op=1, seq=92, name=Q, unit=0, af=2)),
        ("qa_add", tlv_address, dict(op=1, seq=93, name=Q, local=host, dest=net, plen=24)),
        ("qa_add_again", tlv_address, dict(op=1, seq=94, name=Q, local=host, dest=net,
                                           plen=24)),
        ("qa_get", tlv_address, dict(op=4, seq=95, name=Q, local=host, dest=net)),
        ("qa_change_reply", tlv_address, dict(op=9, seq=215, name=Q, local=host, dest=net,
                                              plen=24)),
        ("qa_bad_local", tlv_address, dict(op=1, seq=96, name=Q, local=(24, [192, 0, 2, 0]),
                                           dest=net, plen=24)),
        ("qa_long_plen", tlv_address, dict(op=1, seq=97, name=Q, local=(161, [192] * 24),
                                           dest=net, plen=24)),
        ("qa_no_family", tlv_address, dict(op=1, seq=98, name=Q, unit=5, local=host,
                                           dest=net, plen=24)),
        ("qa_fam_busy", tlv_family, dict(op=3, seq=99, name=Q, unit=0, af=2)),
        ("qa_del", tlv_address, dict(op=3, seq=100, name=Q, local=host, dest=net)),
        ("qa_get_gone", tlv_address, dict(op=4, seq=101, name=Q, local=host, dest=net)),
        ("qa_fam_del", tlv_family, dict(op=3, seq=102, name=Q, unit=0, af=2)),
        ("qa_unit_del", tlv_unit, dict(op=3, seq=103, name=Q, unit=0)),
        ("qa_dev_del", tlv_device, dict(op=3, seq=104, name=Q)),
    ]
    # Circuits and paths on the stand-in type, which has neither.
    V = b"qvte5v\0"
    rows += [
        ("cp_dev", tlv_device, dict(op=1, seq=130, name=V, media=True)),
        ("cp_unit", tlv_unit, dict(op=1, seq=131, name=V, unit=0)),
        ("vc_add", tlv_circuit, dict(op=1, seq=132, name=V, vc=5)),
        ("vc_get", tlv_circuit, dict(op=4, seq=133, name=V, vc=5)),
        ("vc_delete", tlv_circuit, dict(op=3, seq=134, name=V, vc=5)),
        ("vc_op7", tlv_circuit, dict(op=7, seq=135, name=V, vc=5)),
        ("vc_no_unit", tlv_circuit, dict(op=4, seq=136, name=V, unit=9, vc=5)),
        ("vp_get", tlv_path, dict(op=4, seq=137, name=V, vp=3)),
        ("vp_op7", tlv_path, dict(op=7, seq=138, name=V, vp=3)),
        ("vp_no_dev", tlv_path, dict(op=4, seq=139, name=b"qvte5none\0", vp=3)),
        ("vc_name_open", tlv_circuit, dict(op=4, seq=142, name=b"qvte5v", vc=5)),
        ("vp_name_open", tlv_path, dict(op=4, seq=143, name=b"qvte5v", vp=3)),
        ("cp_unit_del", tlv_unit, dict(op=3, seq=140, name=V, unit=0)),
        ("cp_dev_del", tlv_device, dict(op=3, seq=141, name=V)),
    ]
    # Destinations of an IPv4 family: its address group of 198.18.5.0/24.
    D = b"qvte5d\0"
    dnet, dhost = (24, [198, 18, 5, 0]), (32, [198, 18, 5, 7])
    rows += [
        ("dd_dev", tlv_device, dict(op=1, seq=150, name=D, media=True)),
        ("dd_unit", tlv_unit, dict(op=1, seq=151, name=D, unit=0)),
        ("dd_fam", tlv_family, dict(op=1, seq=152, name=D, unit=0, af=2)),
        ("dd_addr", tlv_address, dict(op=1, seq=153, name=D, local=dhost, dest=dnet,
                                      plen=24)),
        ("dst_get", tlv_dest, dict(op=4, seq=154, name=D, prefix=dnet)),
        ("dst_get_idr", idr_dest, dict(op=4, seq=155, name=D, prefix=dnet)),
        ("dst_first", tlv_dest, dict(op=5, seq=156, name=D, prefix=(0, []))),
        ("dst_down", tlv_dest, dict(op=2, seq=157, name=D, prefix=dnet, flag=1)),
        ("dst_up", idr_dest, dict(op=2, seq=158, name=D, prefix=dnet, flag=0)),
        ("dst_add", tlv_dest, dict(op=1, seq=159, name=D, prefix=dnet)),
        ("dst_delete", tlv_dest, dict(op=3, seq=160, name=D, prefix=dnet)),
        ("dst_unknown", tlv_dest, dict(op=4, seq=161, name=D, prefix=(24, [203, 0, 113, 0]))),
        ("dst_short", tlv_dest, dict(op=4, seq=162, name=D, prefix=(24, [198, 18]))),
        ("dst_no_dev", tlv_dest, dict(op=4, seq=163, name=b"qvte5none\0", prefix=dnet)),
        ("dst_next_last", tlv_dest, dict(op=5, seq=164, name=D, prefix=dnet)),
        ("dst_no_af", tlv_dest, dict(op=4, seq=165, name=D, prefix=dnet, af=0)),
        ("dst_name_open", tlv_dest, dict(op=4, seq=166, name=b"qvte5d", prefix=dnet)),
        ("dst_get_plen0", tlv_dest, dict(op=4, seq=167, name=D, prefix=(0, []))),
        ("dd_addr_del", tlv_address, dict(op=3, seq=168, name=D, local=dhost, dest=dnet)),
        ("dd_fam_del", tlv_family, dict(op=3, seq=169, name=D, unit=0, af=2)),
        ("dd_unit_del", tlv_unit, dict(op=3, seq=170, name=D, unit=0)),
        ("dd_dev_del", tlv_device, dict(op=3, seq=171, name=D)),
    ]
    # The machine's own NIC, fxp0: enabled by a device change, unit 0,
    # IPv4 in table 0 and 192.0.2.2/24, then taken down again.
    F = b"fxp0\0"
    gnet, ghost = (24, [192, 0, 2, 0]), (32, [192, 0, 2, 2])
    rows += [
        ("fx_get", idr_device, dict(op=4, seq=110, name=F)),
        ("fx_enable", tlv_device, dict(op=2, seq=111, name=F, flags=0)),
        ("fx_add", tlv_device, dict(op=1, seq=112, name=F, media=True)),
        ("fx_unit", tlv_unit, dict(op=1, seq=113, name=F, unit=0)),
        ("fx_unit_again", tlv_unit, dict(op=1, seq=114, name=F, unit=0)),
        ("fx_unit_other", tlv_unit, dict(op=1, seq=115, name=F, unit=3)),
        ("fx_fam", tlv_family, dict(op=1, seq=116, name=F, unit=0, af=2)),
        ("fx_fam_get", idr_family, dict(op=4, seq=117, name=F, unit=0, af=2)),
        ("fx_fam_other", tlv_family, dict(op=1, seq=118, name=F, unit=0, af=7)),
        ("fx_addr", tlv_address, dict(op=1, seq=119, name=F, local=ghost, dest=gnet,
                                      plen=24)),
        ("fx_addr_get", tlv_address, dict(op=4, seq=125, name=F, local=ghost, dest=gnet)),
        ("fx_addr_del", tlv_address, dict(op=3, seq=126, name=F, local=ghost, dest=gnet)),
        ("fx_unit_busy", tlv_unit, dict(op=3, seq=120, name=F, unit=0)),
        ("fx_fam_del", tlv_family, dict(op=3, seq=121, name=F, unit=0, af=2)),
        ("fx_unit_del", tlv_unit, dict(op=3, seq=122, name=F, unit=0)),
        ("fx_disable", tlv_device, dict(op=2, seq=123, name=F, flags=0x2)),
        ("fx_delete", tlv_device, dict(op=3, seq=124, name=F)),
    ]
    # Unnumbered IPv4 on units 1 and 2 of a stand-in device, borrowing from
    # unit 0's family: record 183 (the donor's unit index, patched in by
    # the program over UNNUM_DONOR, its name, no address) and 195.
    N = b"qvte5n\0"
    UNNUM_DONOR = 0xA5A5A5A5

    def unnum(donor, plen=0, addr=b""):
        info = (el(1, el(1, u32(donor))) + el(2, b"qvte5n.0".ljust(60, b"\0")) +
                el(3, el(1, u16(plen)) + el(2, addr)))
        return [(183, info), (195, el(1, u32(1)))]
    rows += [
        ("un_dev", tlv_device, dict(op=1, seq=200, name=N, media=True)),
        ("un_unit0", tlv_unit, dict(op=1, seq=201, name=N, unit=0)),
        ("un_unit1", tlv_unit, dict(op=1, seq=202, name=N, unit=1)),
        ("un_unit2", tlv_unit, dict(op=1, seq=203, name=N, unit=2)),
        ("un_fam0", tlv_family, dict(op=1, seq=204, name=N, unit=0, af=2)),
        ("un_fam1", tlv_family, dict(op=1, seq=205, name=N, unit=1, af=2,
                                     atts=unnum(UNNUM_DONOR))),
        ("un_fam2", tlv_family, dict(op=1, seq=206, name=N, unit=2, af=2,
                                     atts=unnum(UNNUM_DONOR, 32, bytes([192, 0, 2, 99])))),
        ("un_fam0_get", idr_family, dict(op=4, seq=207, name=N, unit=0, af=2)),
        ("un_fam1_get", idr_family, dict(op=4, seq=208, name=N, unit=1, af=2)),
        ("un_fam1_del", tlv_family, dict(op=3, seq=209, name=N, unit=1, af=2)),
        ("un_fam0_del", tlv_family, dict(op=3, seq=210, name=N, unit=0, af=2)),
        ("un_unit0_del", tlv_unit, dict(op=3, seq=211, name=N, unit=0)),
        ("un_unit1_del", tlv_unit, dict(op=3, seq=212, name=N, unit=1)),
        ("un_unit2_del", tlv_unit, dict(op=3, seq=213, name=N, unit=2)),
        ("un_dev_del", tlv_device, dict(op=3, seq=214, name=N)),
    ]
    return [(n, f(d)) for n, f, d in rows]


def main():
    with open(sys.argv[1], "wb") as f:
        for name, data in requests():
            f.write(struct.pack("<H", len(name)) + name.encode())
            f.write(struct.pack("<I", len(data)) + data)


if __name__ == "__main__":
    main()
