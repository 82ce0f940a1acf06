#!/usr/bin/env python3
"""Route and route-table requests as a daemon writes them, in both envelope
forms, encoded here from the wire rules (TLV elements and IDR images) and
the route message's field list, independently of the kernel's codecs.

Writes one file of records: u16 name length, name, u32 length, bytes.
Usage: rtmsg_requests.py OUT
"""
import struct
import sys

TLV_MAGIC, IDR_MAGIC = 0x5011, 0x5022


def pad4(b):
    return b + b"\0" * (-len(b) % 4)


# --- TLV: element = number, unpadded length, value, padding -------------------
def el(num, value):
    return struct.pack("<II", num, len(value)) + pad4(value)


def u8(v):
    return struct.pack("<B", v)


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def tlv_union(disc, body):
    return struct.pack("<III", 0, len(body), disc) + body


def tlv_hdr(version, mtype, op, seq, length=0, hdrlen=0):
    return (el(2, u8(version)) + el(3, u8(mtype)) + el(4, u8(op)) + el(6, u32(length)) +
            el(7, u32(seq)) + el(9, u16(hdrlen)))


def tlv_sockaddr(sa):
    return tlv_union(0, el(1, sa))


def tlv_route(r):
    out = el(1, tlv_hdr(104, 2, r["op"], r["seq"], r.get("msglen", 0), r.get("hdrlen", 0)))
    out += el(3, u16(r.get("table", 0))) + el(4, u8(r.get("af", 2)))
    out += el(5, u8(r.get("type", 1))) + el(6, u8(r.get("nh_type", 0)))
    if "nh_index" in r:
        out += el(16, el(1, u32(r["nh_index"])))
    prefix = el(1, u16(r["plen"]))
    if r.get("addr") is not None:
        prefix += el(2, r["addr"])
    out += el(22, prefix)
    if "info_tlv" in r:
        out += el(23, tlv_union(r["info"][0], r["info_tlv"]))
        out += el(24, u32(r.get("info_len", 0)))
    elif "info" in r:
        disc, body = r["info"]
        out += el(23, tlv_union(disc, el(1, body) if body else b""))
        out += el(24, u32(r.get("info_len", 0)))
    elif "info_len" in r:
        out += el(24, u32(r["info_len"]))
    for sa in r.get("gateways", []):
        out += el(27, tlv_sockaddr(sa))
    if "tag_raw" in r:
        out += el(32, r["tag_raw"])
    if r.get("word33"):
        out += el(33, u32(r["word33"]))
    return struct.pack("<III", TLV_MAGIC, len(out), 2) + out


# --- IDR: every field in order at natural alignment -----------------------------
class Image:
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


def idr_hdr(version, mtype, op, seq, length=0, hdrlen=0):
    h = Image()
    h.u32(0)
    h.u8(version)
    h.u8(mtype)
    h.u8(op)
    h.u8(0)
    h.u32(length)
    h.u32(seq)
    h.u32(0)
    h.u16(hdrlen)
    h.u8(0)
    h.u32(0)  # no attachments
    return h


def idx(v):
    i = Image()
    i.u32(v)
    return i


def idr_union(disc, member):
    u = Image()
    body = member.done() if member is not None else b""
    u.u32(0)
    u.u32(len(body))
    u.u32(disc)
    u.b += body
    return u


def idr_route(r):
    m = Image()
    m.nested(idr_hdr(104, 2, r["op"], r["seq"], r.get("msglen", 0), r.get("hdrlen", 0)))
    m.u64(0)
    m.u16(r.get("table", 0))
    m.u8(r.get("af", 2))
    m.u8(r.get("type", 1))
    m.u8(r.get("nh_type", 0))
    for _ in range(5):   # next-hop flags, lr id, data kind, byte 11, attachments flag
        m.u8(0)
    m.u16(0)             # acknowledgement index
    m.u8(0)
    m.nested(idx(0))                      # qualifier
    m.nested(idx(r.get("nh_index", 0)))   # next-hop index
    m.nested(idx(0))
    m.nested(idx(0))
    out = Image()
    out.nested(idx(0))
    m.nested(out)                         # outgoing interface
    m.u32(0)
    m.u32(0)
    m.u16(0)
    p = Image()
    p.u16(r["plen"])
    p.bytes_(r.get("addr") or b"")
    m.nested(p)
    disc, body = r.get("info", (0, b""))
    member = Image()
    member.bytes_(body)
    m.nested(idr_union(disc, member if disc in (0, 5, 7, 8, 9) else raw_member(body)))
    m.u32(r.get("info_len", 0))
    m.u16(0)
    m.u16(0)
    gws = r.get("gateways", [])
    m.u32(len(gws))
    for sa in gws:
        g = Image()
        g.bytes_(sa)
        m.nested(idr_union(0, g))
    m.bytes_(b"")        # clone source
    m.bytes_(b"")        # route data
    value, want, rewrites = r.get("cos", (None, 0, []))
    cos = Image()
    cos.u8(0 if value is None else 1)
    cos.u16(value or 0)
    cos.u16(want)
    cos.u32(len(rewrites))
    for slot, pos, v in rewrites:
        w = Image()
        w.u16(slot)
        w.u8(pos)
        w.u8(v)
        cos.nested(w)
    m.nested(cos)
    m.u32(0)             # interface list
    m.bytes_(r.get("tag_raw", b""))
    m.u32(0)             # label records
    m.u32(r.get("word33", 0))
    m.u16(0)
    m.nested(idx(0))
    m.u32(0)
    m.u16(0)
    m.u64(0)
    m.bytes_(b"")
    body = m.done()
    return struct.pack("<III", IDR_MAGIC, len(body), 2) + body


def raw_member(body):
    i = Image()
    i.b += body
    return i


def idr_match(op, seq, af, table, kind, plen, addr):
    m = Image()
    m.nested(idr_hdr(99, 12, op, seq))
    m.u16(table)
    m.u8(af)
    m.u8(kind)
    m.nested(idx(0))
    p = Image()
    p.u16(plen)
    p.bytes_(addr)
    m.nested(p)
    body = m.done()
    return struct.pack("<III", IDR_MAGIC, len(body), 12) + body


def tlv_table(op, seq, af, table, name=None, lrid=0):
    out = el(1, tlv_hdr(98, 1, op, seq)) + el(3, u16(table)) + el(4, u8(af))
    out += el(14, u8(lrid))
    if name is not None:
        out += el(25, name)
    return struct.pack("<III", TLV_MAGIC, len(out), 1) + out


def legacy_binding(op, seq, af, ifl, table, msglen=36, hdrlen=24, length=36):
    m = struct.pack("<IBBBBIIIHBB", 0, 98, 30, op, 0, msglen, seq, 0, hdrlen, 0, 0)
    m += struct.pack("<IHB5x", ifl, table, af)  # 31..33 unread, padded to 36
    return m[:length]


def sa_in(a, b, c, d):
    return bytes([16, 2, 0, 0, a, b, c, d]) + b"\0" * 8


NET = bytes([10, 77, 0, 0])
DISCARD, REJECT, RESOLVE = 0, 1, 7
RESOLVE_ROUTE = {"plen": 24, "addr": bytes([10, 79, 0, 0]), "nh_type": RESOLVE,
                 "info": (2, struct.pack("<HBB", 32, 3, 2)), "info_len": 4,
                 "info_tlv": el(1, u16(32)) + el(2, u8(3)) + el(3, u8(2))}


def requests():
    base = {"plen": 16, "addr": NET, "nh_type": DISCARD}
    rows = {
        "add": dict(base, op=1, seq=101),
        "change": dict(base, op=2, seq=102, nh_type=REJECT),
        "get": dict(base, op=4, seq=103),
        "getnext": dict(base, op=5, seq=104, plen=8, addr=bytes([10, 0, 0, 0])),
        "add_reply": dict(base, op=8, seq=105),
        "change_reply": dict(base, op=9, seq=106, nh_type=REJECT),
        "delete": dict(base, op=3, seq=107),
        # Failure rows.
        "word_c": dict(base, op=1, seq=201, word33=5),
        "family_76": dict(base, op=1, seq=202, af=76),
        "no_table": dict(base, op=1, seq=203, table=999),
        "empty_gateway": dict(base, op=1, seq=204, gateways=[b""]),
        "resolve_no_info": dict(base, op=1, seq=205, nh_type=RESOLVE),
        "resolve_short": dict(base, op=1, seq=206, nh_type=RESOLVE, info=(2, b"\1\2\3"),
                              info_len=3),
        "resolve_other_family": dict(base, op=1, seq=213, nh_type=RESOLVE,
                                     info=(2, b"\1\2\3\4"), info_len=4),
        "info_len_alone": dict(base, op=1, seq=207, info_len=4),
        # Resolve routes of 10.79.0.0/24: hosts /32, 3 packets, 2 seconds.
        "resolve_add": dict(RESOLVE_ROUTE, op=1, seq=221),
        "resolve_get": dict(RESOLVE_ROUTE, op=4, seq=222, nh_type=DISCARD, info=(0, b""),
                            info_tlv=b"", info_len=0),
        "resolve_delete": dict(RESOLVE_ROUTE, op=3, seq=223, nh_type=DISCARD, info=(0, b""),
                               info_tlv=b"", info_len=0),
        "resolve_host_plen": dict(RESOLVE_ROUTE, op=1, seq=224,
                                  info=(2, struct.pack("<HBB", 24, 3, 2)),
                                  info_tlv=el(1, u16(24)) + el(2, u8(3)) + el(3, u8(2))),
        "no_prefix_bytes": dict(base, op=1, seq=208, addr=None),
        "short_prefix": dict(base, op=1, seq=209, plen=24, addr=bytes([10, 77])),
        "short_label": dict(base, op=1, seq=210, tag_raw=bytes([1]) + b"\0" * 9),
        "delete_nothing": dict(base, op=3, seq=211, addr=bytes([10, 78, 0, 0])),
        "plen_33": dict(base, op=1, seq=212, plen=33, addr=bytes(8)),
    }
    out = []
    for name, r in rows.items():
        out.append(("idr_" + name, idr_route(r)))
        out.append(("tlv_" + name, tlv_route(r)))
    # CoS data on routes of 10.81.n.0/24: two routes naming the same data,
    # a bad rewrite slot, a requested index and another record asking for it.
    shared = (9, 0, [(0, 0, 7), (3, 1, 9)])
    cos_rows = {"cos_a": (0, shared), "cos_b": (1, (9, 3001, [(3, 1, 9), (0, 0, 7)])),
                "cos_bad": (2, (9, 0, [(4, 0, 1)])), "cos_c": (3, (10, 3000, [])),
                "cos_d": (4, (11, 3000, [(1, 1, 2)]))}
    for seq, (name, (n, cos)) in enumerate(cos_rows.items()):
        net = {"plen": 24, "addr": bytes([10, 81, n, 0]), "nh_type": DISCARD}
        out.append(("idr_" + name, idr_route(dict(net, op=1, seq=231 + seq, cos=cos))))
        out.append(("idr_" + name + "_del", idr_route(dict(net, op=3, seq=241 + seq))))
    out.append(("match", idr_match(4, 301, 2, 0, 0, 32, bytes([10, 77, 1, 2]))))
    out.append(("match_op1", idr_match(1, 302, 2, 0, 0, 32, bytes([10, 77, 1, 2]))))
    out.append(("match_kind6", idr_match(4, 303, 2, 0, 6, 32, bytes([10, 77, 1, 2]))))
    out.append(("match_family_76", idr_match(4, 304, 76, 0, 0, 32, bytes([10, 77, 1, 2]))))
    # The model test's routes: 10.200.i.0/24.
    for i in range(24):
        net = bytes([10, 200, i, 0])
        out.append(("m_add_%d" % i, idr_route(dict(op=1, seq=600 + i, plen=24, addr=net,
                                                     nh_type=DISCARD))))
        out.append(("m_dup_%d" % i, tlv_route(dict(op=1, seq=700 + i, plen=24, addr=net,
                                                     nh_type=REJECT))))
        out.append(("m_del_%d" % i, tlv_route(dict(op=3, seq=800 + i, plen=24, addr=net,
                                                     nh_type=DISCARD))))
    out.append(("tbl_get0", tlv_table(4, 401, 2, 0)))
    out.append(("tbl_add", tlv_table(1, 402, 2, 0xffff, b"e2-table\0")))
    out.append(("tbl_get_name", tlv_table(4, 403, 2, 0xffff, b"e2-table\0")))
    out.append(("tbl_delete_name", tlv_table(3, 404, 2, 0xffff, b"e2-table\0")))
    out.append(("tbl_get_76", tlv_table(4, 405, 76, 0)))
    # An ifstate client's table, route, change and deletes: table 77.
    out.append(("r_tbl_add", tlv_table(1, 411, 2, 77, b"r77-table\0")))
    out.append(("r_tbl_delete", tlv_table(3, 412, 2, 77, b"r77-table\0")))
    r77 = {"table": 77, "plen": 24, "addr": bytes([10, 33, 1, 0]), "nh_type": DISCARD}
    out.append(("r_add", idr_route(dict(r77, op=1, seq=421))))
    out.append(("r_change", tlv_route(dict(r77, op=2, seq=422, nh_type=REJECT))))
    out.append(("r_delete", tlv_route(dict(r77, op=3, seq=423))))
    out.append(("bind_get", legacy_binding(4, 501, 2, 0x7fff0001, 0)))
    out.append(("bind_short", legacy_binding(4, 502, 2, 1, 0, msglen=32, length=32)))
    out.append(("bind_hdr_long", legacy_binding(4, 503, 2, 1, 0, hdrlen=40)))
    out.append(("bind_hdr_short", legacy_binding(4, 504, 2, 1, 0, hdrlen=20)))
    out.append(("bind_op8", legacy_binding(8, 505, 2, 1, 0)))
    out.append(("bind_af76", legacy_binding(4, 506, 76, 1, 0)))
    return out


def main():
    with open(sys.argv[1], "wb") as f:
        for name, data in requests():
            f.write(struct.pack("<H", len(name)) + name.encode())
            f.write(struct.pack("<I", len(data)) + data)


if __name__ == "__main__":
    main()
