#!/usr/bin/env python3
"""Seeds for the Ethernet input fuzzer: every test frame of
tests/host/ether_frames.py behind a device-mode byte, a split byte and a
hint byte."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host"))
import ether_frames  # noqa: E402

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for i, (name, data) in enumerate(ether_frames.FRAMES):
    for mode in (0, 1, 2, 3, 4, 5, 0x41, 0x81):
        with open(os.path.join(out, "%s-%02x" % (name, mode)), "wb") as f:
            f.write(bytes([mode, 9 + i % 13, i % 6]) + data)
