#!/usr/bin/env python3
"""Seeds of the ARP input fuzzer: a mode byte, then an Ethernet frame
carrying an ARP packet (requests, replies, probes, claims) built with
struct, one file each. The frame's last byte also picks the VRRP state
(low two bits: none, master, backup, invalid) and awareness (bit 2).

  arp_seeds.py DIR
"""

import base64
import os
import struct
import sys

OWN = bytes.fromhex("525400123456")
PEER = bytes.fromhex("0200000000aa01"[:12])
BCAST = b"\xff" * 6
VMAC = bytes.fromhex("00005e000107")


def ip(s):
    return bytes(int(x) for x in s.split("."))


def frame(op, sha, spa, tha, tpa, dst=BCAST, tail=b""):
    arp = struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, op, sha, ip(spa), tha, ip(tpa))
    return dst + sha + b"\x08\x06" + arp + tail


SEEDS = {
    "request": (0, frame(1, PEER, "192.0.2.1", b"\0" * 6, "192.0.2.2")),
    "reply": (0, frame(2, PEER, "192.0.2.1", OWN, "192.0.2.2", OWN)),
    "probe": (0, frame(1, PEER, "0.0.0.0", b"\0" * 6, "192.0.2.2")),
    "claim": (0, frame(1, PEER, "192.0.2.2", b"\0" * 6, "192.0.2.2")),
    "padded64": (1, frame(1, PEER, "192.0.2.1", b"\0" * 6, "192.0.2.2", tail=b"\xa5" * 18)),
    "proxy": (2 | 0x40, frame(1, PEER, "192.0.2.1", b"\0" * 6, "203.0.113.9")),
    "offsubnet": (8 | 0x80, frame(1, PEER, "198.51.100.1", b"\0" * 6, "192.0.2.77")),
    "short": (0, frame(1, PEER, "192.0.2.1", b"\0" * 6, "192.0.2.2")[:20]),
    "vrrp_elsewhere": (0, frame(1, PEER, "192.0.2.1", b"\0" * 6, "198.51.100.5")),
    "vrrp_backup_vmac": (0, frame(1, VMAC, "192.0.2.1", b"\0" * 6, "192.0.2.2",
                                   tail=b"\x06")),
    "vrrp_master_reply": (0, frame(2, VMAC, "192.0.2.1", OWN, "192.0.2.2", OWN,
                                    tail=b"\x05")),
    # 192.0.2.5 carries a MAC of its own: asked for, claimed, and asked on
    # the unnumbered unit (bit 3 of the last byte).
    "own_mac_request": (0, frame(1, PEER, "192.0.2.1", b"\0" * 6, "192.0.2.5")),
    "own_mac_claim": (0, frame(1, PEER, "192.0.2.5", b"\0" * 6, "192.0.2.5")),
    # A link-level gateway (the kernel's sockaddr_dl: 12-byte head, the
    # name, the MAC) for a static neighbour, plain and published.
    "static_gw": (0, bytes([18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0]) + PEER + b"\x10"),
    "static_gw_named": (0, bytes([24, 18, 0, 0, 0, 0, 0, 0, 6, 6, 6, 0]) + b"fxp0.0" + PEER
                        + b"\x70"),
    # The second address's plain neighbour replaced by a published MAC of
    # our own (discard, published, second address: bits 5-7).
    "static_published_over_neighbour": (0, bytes([18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0])
                                         + OWN + b"\xf0"),
    # The same at the cache limit (mode 0x20 and more), where making the
    # new entry purges the oldest: the neighbour it replaces must survive.
    "static_published_at_limit": (0x32, base64.b64decode(
        "MhISAAAAAAAABgAGqggGAAEIAAYEAAECAAAAAAHAAAIBAAAALwAAxjNkEhQ2gv8=")[1:]),
    "own_mac_borrower": (0, frame(1, PEER, "203.0.113.9", b"\0" * 6, "192.0.2.5",
                                   tail=b"\x08")),
}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, (mode, data) in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([mode]) + data)


if __name__ == "__main__":
    main()
