#!/usr/bin/env python3
"""Expected L2TP tunnel and session bytes, laid out here with Python's
struct from the message tables: the type-56 request (24-byte header,
the body at its offsets, addresses as 16-byte IPv4 socket addresses in
network order after the 80-byte header) and the reply a get or get-next
gives in its place (the request's bytes where the writer names nothing;
the blob address at 48 is patched in by the test). Also the 11-byte
tunnel route key and the delete identities of tunnels and sessions
(without their data pointer), and the messages a routing socket following
the L2TP listener is given for a chain's adds and deletes. Writes a C++
unit; little-endian (i386)."""

import argparse
import socket
import struct


def ip(a):
    return struct.unpack("!I", socket.inet_aton(a))[0]


def sa(addr, port):
    return struct.pack("<BB", 16, 2) + struct.pack("!HI", port, ip(addr)) + bytes(8)


def hdr(op, seq, length, subtype, reserved=0, sender=0, spare=0):
    return struct.pack("<IBBBBIIIHBB", reserved, 105, 56, op, 0, length, seq, sender, 80, spare,
                       subtype)


def body(af=2, pic=0, ifname=0, grp=0, tun=0, sess=0, cfg_len=0, ifl=0, tun2=0, sess2=0,
         opt_flag=0, opt_val=0):
    b = struct.pack("<8xBxHBxHHHII16xIHHBxH", af, pic, ifname, grp, tun, sess, cfg_len, 0, ifl,
                    tun2, sess2, opt_flag, opt_val)
    assert len(b) == 56
    return b


def request(op, seq, subtype, addrs, **kw):
    tail = b"".join(sa(a, p) for a, p in addrs)
    n = 80 + len(tail)
    return hdr(op, seq, n, subtype, reserved=0x11223344, sender=0x55, spare=7) + body(**kw) + tail


def overlay(b, off, fmt, *vals):
    v = struct.pack(fmt, *vals)
    return b[:off] + v + b[off + len(v):]


def reply(req, op, seq, subtype, length, fields, addrs):
    r = bytearray(length)
    r[:80] = req[:80]
    r = bytes(r)
    r = overlay(r, 4, "<BBBBI", 105, 56, op, 0, length)
    r = overlay(r, 12, "<I", seq)
    r = overlay(r, 20, "<H", 80)
    r = overlay(r, 23, "<B", subtype)
    for off, fmt, val in fields:
        r = overlay(r, off, fmt, val)
    for i, (a, p) in enumerate(addrs):
        r = r[:80 + 16 * i] + sa(a, p) + r[96 + 16 * i:]
    return r


A1, P1, A2, P2 = "192.0.2.1", 1701, "198.51.100.7", 1702


def cases():
    out = []
    # A tunnel get: family, group, tunnel id, blob length and both
    # addresses; the request's global key at 34 and session id at 42 stay.
    q = request(4, 41, 1, [(A1, P1)], pic=3, grp=5, tun=0x1234, sess=0x99, cfg_len=64)
    out.append(("tunnel_get", q, reply(q, 4, 41, 1, 112,
                                       [(32, "<B", 2), (38, "<H", 5), (40, "<H", 0x1234),
                                        (44, "<I", 10)], [(A1, P1), (A2, P2)])))
    # A get-next from a tunnel id that names nothing: the first tunnel.
    q = request(5, 42, 1, [(A1, P1)], pic=3, grp=5, tun=0x999, cfg_len=64)
    out.append(("tunnel_getnext", q, reply(q, 5, 42, 1, 112,
                                           [(32, "<B", 2), (38, "<H", 5), (40, "<H", 0x1234),
                                            (44, "<I", 10)], [(A1, P1), (A2, P2)])))
    # A session get: its tunnel's family and first address.
    q = request(4, 43, 2, [(A1, P1)], pic=3, grp=5, tun=0x1234, sess=0x77, cfg_len=64, ifl=0)
    out.append(("session_get", q, reply(q, 4, 43, 2, 96,
                                        [(32, "<B", 2), (38, "<H", 5), (40, "<H", 0x1234),
                                         (42, "<H", 0x77), (44, "<I", 3)], [(A1, P1)])))
    return out


def tunnel_key():
    return struct.pack("!IIBH", ip(A1), ip(A2), 17, P1)


def idents():
    # Tunnel: group, tunnel id, first address (host order), global key,
    # data length. Session: group, session id, tunnel id, (2 bytes of
    # alignment), first address, global key, data length.
    t = struct.pack("<HHIHH", 5, 0x1234, ip(A1), 3, 4)
    s = struct.pack("<HHH2xIHH", 5, 0x77, 0x1234, ip(A1), 3, 2)
    return t, s


def client_msgs():
    """What a routing socket following the L2TP listener is given, in
    order, for: global 3 and group 5 added, tunnel 0x1234 (blob 4) and its
    session 0x77 (blob 2) added, then the session (delete data 2 bytes),
    the tunnel (4), the group (1) and the global entry (0) deleted. Every
    message carries the global key at 34; a delete holds the keys its
    identity kept (the first address without its port)."""
    def msg(op, subtype, length, fields, addrs):
        r = bytearray(length)
        r[4:12] = struct.pack("<BBBBI", 105, 56, op, 0, length)
        r[20:22] = struct.pack("<H", 80)
        r[23] = subtype
        for off, fmt, val in fields:
            v = struct.pack(fmt, val)
            r[off:off + len(v)] = v
        for i, (a, p) in enumerate(addrs):
            r[80 + 16 * i:96 + 16 * i] = sa(a, p)
        return bytes(r)
    tun = [(32, "<B", 2), (34, "<H", 3), (38, "<H", 5), (40, "<H", 0x1234)]
    return [
        ("global add", msg(1, 4, 80, [(34, "<H", 3)], [])),
        ("group add", msg(1, 3, 80, [(34, "<H", 3), (38, "<H", 5)], [])),
        ("tunnel add", msg(1, 1, 112, tun + [(44, "<I", 4)], [(A1, P1), (A2, P2)])),
        ("session add", msg(1, 2, 96, tun + [(42, "<H", 0x77), (44, "<I", 2)], [(A1, P1)])),
        ("session delete", msg(3, 2, 96, tun + [(42, "<H", 0x77), (44, "<I", 2)], [(A1, 0)])),
        ("tunnel delete", msg(3, 1, 112, tun + [(44, "<I", 4)], [(A1, 0)])),
        ("group delete", msg(3, 3, 80, [(34, "<H", 3), (38, "<H", 5), (44, "<I", 1)], [])),
        ("global delete", msg(3, 4, 80, [(34, "<H", 3)], [])),
    ]


def cbytes(b):
    return "{" + ", ".join(str(x) for x in b) + "}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    lines = ['#include "l2tp_msg_ref.h"', "", "namespace {"]
    cs = cases()
    for i, (_, q, r) in enumerate(cs):
        lines.append(f"const uint8_t req{i}[] = {cbytes(q)};")
        lines.append(f"const uint8_t rep{i}[] = {cbytes(r)};")
    lines += ["} // namespace", "", "const L2tpRefCase l2tp_ref_cases[] = {"]
    for i, (name, q, r) in enumerate(cs):
        lines.append(f'    {{"{name}", req{i}, {len(q)}u, rep{i}, {len(r)}u}},')
    lines += ["};", f"const unsigned l2tp_ref_ncases = {len(cs)};"]
    t, s = idents()
    lines.append(f"const uint8_t l2tp_ref_tunnel_key[11] = {cbytes(tunnel_key())};")
    lines.append(f"const uint8_t l2tp_ref_tunnel_ident[{len(t)}] = {cbytes(t)};")
    lines.append(f"const uint8_t l2tp_ref_session_ident[{len(s)}] = {cbytes(s)};")
    cm = client_msgs()
    for i, (_, m) in enumerate(cm):
        lines.append(f"static const uint8_t client{i}[] = {cbytes(m)};")
    lines.append("const L2tpRefMsg l2tp_ref_client[] = {")
    for i, (name, m) in enumerate(cm):
        lines.append(f'    {{"{name}", client{i}, {len(m)}u}},')
    lines += ["};", f"const unsigned l2tp_ref_nclient = {len(cm)};"]
    lines.append("")
    with open(a.out, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
