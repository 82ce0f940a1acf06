#!/usr/bin/env python3
"""Ethernet frames for the Ethernet input tests, encoded with struct from the
frame layouts (Ethernet II, 802.1Q, IPv4, the slow-protocol subtype byte),
written out as a C++ table."""

import argparse
import struct

DST = bytes.fromhex("001122334455")
GRP = bytes.fromhex("01005e000001")
SRC = bytes.fromhex("0a0b0c0d0e0f")


def eth(etype, payload, dst=DST):
    return struct.pack("!6s6sH", dst, SRC, etype) + payload


def vlan(vid, inner_type, payload, tpid=0x8100, prio=0):
    return struct.pack("!HH", (prio << 13) | vid, inner_type) + payload


def ipv4(proto=17, src="10.0.0.1", dst="10.0.0.2", tos=0, body=b"\x00" * 8):
    s = bytes(int(x) for x in src.split("."))
    d = bytes(int(x) for x in dst.split("."))
    return struct.pack("!BBHHHBBH4s4s", 0x45, tos, 20 + len(body), 1, 0, 64, proto, 0,
                       s, d) + body


def slow(subtype):
    return struct.pack("!BB", subtype, 1) + b"\x00" * 108


FRAMES = [
    ("untagged_ip", eth(0x0800, ipv4())),
    ("untagged_ip_group", eth(0x0800, ipv4(), dst=GRP)),
    ("igmp_src0", eth(0x0800, ipv4(proto=2, src="0.0.0.0"))),
    ("vlan100_ip", eth(0x8100, vlan(100, 0x0800, ipv4()))),
    ("vlan200_ip", eth(0x8100, vlan(200, 0x0800, ipv4()))),
    ("qinq_10_20_ip", eth(0x8100, struct.pack("!HH", 10, 0x8100) + vlan(20, 0x0800, ipv4()))),
    ("qinq_10_21_ip", eth(0x8100, struct.pack("!HH", 10, 0x8100) + vlan(21, 0x0800, ipv4()))),
    ("lacp", eth(0x8809, slow(1), dst=bytes.fromhex("0180c2000002"))),
    ("oam", eth(0x8809, slow(3), dst=bytes.fromhex("0180c2000002"))),
    ("esmc", eth(0x8809, slow(10), dst=bytes.fromhex("0180c2000002"))),
    ("lacp_vlan4094", eth(0x8100, vlan(4094, 0x8809, slow(1)))),
    ("lacp_vlan4093", eth(0x8100, vlan(4093, 0x8809, slow(1)))),
    ("len_8023", eth(64, b"\xaa\xaa\x03" + b"\x00" * 61)),
    ("len_1500", eth(1500, b"\x00" * 46)),
    ("arp", eth(0x0806, struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + b"\x00" * 20)),
    ("tnp", eth(0x8850, b"\x00" * 46)),
    ("unknown_type", eth(0x1234, b"\x00" * 46)),
    ("type_8870", eth(0x8870, b"\x00" * 46)),
    ("vccp", eth(0x8851, b"\x00" * 46)),
    ("short_10", eth(0x0800, b"")[:10]),
    ("short_tag_16", eth(0x8100, struct.pack("!H", 100))),
    ("short_ip_hdr", eth(0x0800, b"\x45\x00\x00\x1c\x00\x01")),
    ("tagged_on_untagged", eth(0x8100, vlan(5, 0x0800, ipv4()))),
]


def emit(out):
    lines = ["// Written by ether_frames.py: Ethernet frames encoded with Python's struct.",
             "#pragma once", "#include <cstdint>", "#include <vector>", "",
             "namespace ether_frames {"]
    for name, data in FRAMES:
        body = ", ".join("0x%02x" % b for b in data)
        lines.append("inline const std::vector<uint8_t> %s = {%s};" % (name, body))
    lines.append("} // namespace ether_frames")
    text = "\n".join(lines) + "\n"
    with open(out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    emit(ap.parse_args().out)
