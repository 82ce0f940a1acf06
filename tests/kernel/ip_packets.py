#!/usr/bin/env python3
"""IPv4 packets for the receive path's tests, written by scapy, with what
the receive checks must make of each: the counter raised (an index of the
48-word statistics block, or -1), the option bits, the length kept after
trimming and the 32-byte route key, the key laid out here with struct from
its field list. Writes a C++ header (--header) or fuzz seeds (--seeds)."""

import argparse
import os
import struct

from scapy.all import IP, TCP, UDP, ICMP, Raw, IPOption_RR, IPOption_Router_Alert, \
    IPOption_Timestamp, IPOption_LSRR, IPOption_SSRR, IPOption_NOP, IPOption_EOL

SRC, DST = "192.0.2.1", "192.0.2.99"
OPTBIT = {131: 0x01, 137: 0x02, 7: 0x04, 68: 0x08, 148: 0x10, 130: 0x20, 136: 0x40}


def optbits(hdr):
    bits, i, end = 0, 20, (hdr[0] & 0xF) * 4
    while i < end:
        kind = hdr[i]
        if kind == 0:
            break
        if kind == 1:
            i += 1
            continue
        if end - i < 2 or hdr[i + 1] < 2 or hdr[i + 1] > end - i:
            break
        bits |= OPTBIT.get(kind, 0)
        i += hdr[i + 1]
    return bits


def route_key(pkt, unit):
    hlen = (pkt[0] & 0xF) * 4
    total = struct.unpack("!H", pkt[2:4])[0]
    seen = min(len(pkt), total, 40 if hlen == 20 else hlen + 4)
    ports = pkt[hlen:min(seen, hlen + 4)].ljust(4, b"\0")
    tcpflags = pkt[hlen + 13] if seen >= hlen + 14 else 0
    return struct.pack("!BBHBB2xI4s4sB4sBHB3x", 0, 0, total, 0, 0, unit, pkt[16:20],
                       pkt[12:16], pkt[9], ports, pkt[1], struct.unpack("!H", pkt[6:8])[0],
                       tcpflags)


def cases():
    udp = bytes(IP(src=SRC, dst=DST, tos=0x10, id=7) / UDP(sport=1234, dport=53) / Raw(b"q" * 12))
    syn = bytes(IP(src=SRC, dst=DST) / TCP(sport=4000, dport=22, flags="S"))
    bad = bytearray(udp)
    bad[10] ^= 0xFF
    v5 = bytearray(udp)
    v5[0] = 0x55
    hl4 = bytearray(udp)
    hl4[0] = 0x44
    short46 = bytes(IP(src=SRC, dst=DST, options=[IPOption_NOP()] * 4) / Raw(b"x" * 8))[:22]
    lenlow = bytearray(bytes(IP(src=SRC, dst=DST, options=[IPOption_NOP()] * 4) / Raw(b"x" * 8)))
    lenlow[2:4] = struct.pack("!H", 22)
    lenlow[10:12] = b"\0\0"
    lenlow[10:12] = struct.pack("!H", cksum(lenlow[:24]))
    long_total = bytearray(udp)
    long_total[2:4] = struct.pack("!H", 100)
    long_total[10:12] = b"\0\0"
    long_total[10:12] = struct.pack("!H", cksum(long_total[:20]))
    trim = bytes(IP(src=SRC, dst=DST) / UDP(sport=9, dport=9) / Raw(b"t" * 32)) + b"PADS"
    rr = bytes(IP(src=SRC, dst=DST, options=[IPOption_RR(routers=["0.0.0.0"])]) / ICMP())
    ra_ts = bytes(IP(src=SRC, dst="224.0.0.1",
                     options=[IPOption_Router_Alert(), IPOption_Timestamp(flg=0)]) / Raw(b"z" * 8))
    lsrr = bytes(IP(src=SRC, dst=DST, options=[IPOption_LSRR(routers=["192.0.2.7"])]) / UDP())
    ssrr = bytes(IP(src=SRC, dst="255.255.255.255",
                    options=[IPOption_SSRR(routers=["192.0.2.7"]), IPOption_EOL()]) / UDP())
    ttl0 = bytes(IP(src=SRC, dst=DST, ttl=0) / UDP())
    tiny = bytes(IP(src=SRC, dst=DST) / UDP())[:19]
    # name, packet, first mbuf length, counter, destination kind
    return [
        ("udp", udp, 20, -1, "default"),
        ("tcp_syn", syn, 40, -1, "default"),
        ("bad_checksum", bytes(bad), 20, 1, None),
        ("version_5", bytes(v5), 20, 22, None),
        ("header_16", bytes(hl4), 20, 4, None),
        ("x46_in_22", short46, 10, 2, None),
        ("total_below_header", bytes(lenlow), 24, 5, None),
        ("total_beyond_packet", bytes(long_total), 8, 2, None),
        ("trim_to_total", trim, 30, -1, "default"),
        ("record_route", rr, 0, -1, "default"),
        ("alert_timestamp", ra_ts, 28, -1, "mcast"),
        ("loose_route", lsrr, 24, -1, "default"),
        ("strict_route_bcast", ssrr, 12, -1, "bcast"),
        ("ttl_zero", ttl0, 28, -1, None),
        ("nineteen_bytes", tiny, 0, 2, None),
    ]


def cksum(b):
    s = sum(struct.unpack("!%dH" % (len(b) // 2), bytes(b)))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def header(path):
    out = ["// Written by tests/kernel/ip_packets.py; do not edit.", "#pragma once",
           "#include <stdint.h>", "struct ip_pkt_case {", "\tconst char *name;",
           "\tconst uint8_t *pkt;", "\tint len;", "\tint first;", "\tint counter;",
           "\tconst char *dest;", "\tuint32_t optbits;", "\tint kept;",
           "\tuint8_t key_no_unit[32];", "};"]
    rows = []
    for i, (name, pkt, first, counter, dest) in enumerate(cases()):
        out.append("static const uint8_t ip_pkt_%d[] = {%s};" % (i, ", ".join(str(b) for b in pkt)))
        ok = counter < 0 and dest is not None
        kept = min(len(pkt), struct.unpack("!H", pkt[2:4])[0]) if ok else 0
        key = route_key(pkt[:kept], 0) if ok else bytes(32)
        bits = optbits(pkt) if ok else 0
        rows.append('\t{"%s", ip_pkt_%d, %d, %d, %d, %s, %#x, %d, {%s}},' % (
            name, i, len(pkt), first, counter, '"%s"' % dest if dest else "nullptr", bits,
            kept, ", ".join(str(b) for b in key)))
    out.append("static const struct ip_pkt_case ip_pkt_cases[] = {")
    out += rows
    out.append("};")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def seeds(path):
    os.makedirs(path, exist_ok=True)
    for i, (name, pkt, first, _, _) in enumerate(cases()):
        for j, cut in enumerate(((first, first), (0, len(pkt) // 2), (1, 3))):
            with open(os.path.join(path, "%s-%d" % (name, j)), "wb") as f:
                f.write(bytes(cut) + pkt)


ap = argparse.ArgumentParser()
ap.add_argument("--header")
ap.add_argument("--seeds")
a = ap.parse_args()
if a.header:
    header(a.header)
if a.seeds:
    seeds(a.seeds)
