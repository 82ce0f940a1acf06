#!/usr/bin/env python3
"""Seeds of the slow-protocol fuzzer: a mode byte, a split byte, then a
frame built with struct (LACPDUs of 124/125/128 bytes, markers, LFM,
ESMC, CFM, PTP with its cookie, short frames), one file each.

  slowproto_seeds.py DIR
"""

import os
import struct
import sys

SLOW = bytes([0x01, 0x80, 0xC2, 0x00, 0x00, 0x02])
SRC = bytes([0x02, 0, 0, 0, 0, 0x0B])


def tlv(kind, mac, key, port, state):
    return struct.pack("!BBH6sHHHB3x", kind, 20, 0x8000, mac, key, 0xFF, port, state)


def lacpdu():
    b = struct.pack("!BB", 1, 1) + tlv(1, SRC, 7, 1, 0x3F) + tlv(2, bytes(6), 0, 0, 0)
    b += struct.pack("!BBH12x", 3, 16, 0) + bytes(52)
    return b


def eth(payload, etype=0x8809, vlan=None, dst=SLOW):
    h = dst + SRC
    if vlan is not None:
        h += struct.pack("!HH", 0x8100, vlan)
    return h + struct.pack("!H", etype) + payload


MARKER = struct.pack("!BBBBH6sI2x", 2, 1, 1, 16, 1, SRC, 9) + bytes(92)
SEEDS = {
    "lacp_user": (0x00, 20, eth(lacpdu())),
    "lacp_kernel": (0x01, 9, eth(lacpdu())),
    "lacp_125": (0x01, 60, eth(lacpdu() + b"\0")),
    "lacp_tagged": (0x03, 14, eth(lacpdu(), vlan=0)),
    "marker": (0x10, 30, eth(MARKER)),
    "lfm": (0x00, 15, eth(bytes([3, 0, 0x50, 1]) + bytes(42))),
    "esmc": (0x00, 15, eth(bytes([10, 1, 0, 0x19, 0xA7, 0, 1]) + bytes(40))),
    "cfm": (0x06, 16, eth(bytes([0x60, 1, 4, 0x46]) + bytes(70), etype=0x8902, vlan=5)),
    "ptp": (0x08, 20, eth(bytes(18) + bytes([0x45]) + bytes(27), etype=0x88F7)),
    "ptp_short": (0x08, 5, eth(bytes(10), etype=0x88F7)),
    "autoconf": (0x6C, 14, eth(bytes(46), etype=0x0800)),
    "short": (0x00, 3, eth(b"")),
}


def main():
    d = sys.argv[1]
    os.makedirs(d, exist_ok=True)
    for name, (mode, split, frame) in SEEDS.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(bytes([mode, split]) + frame)


if __name__ == "__main__":
    main()
