#!/usr/bin/env python3
"""TNP sockets between two test kernels, nodes 4 and 5, each with one
i82557b on a socket netdev connected here (QEMU's framing: a 4-byte
big-endian length before each frame); the script relays frames between
them and reads every one with a struct codec of its own, written from
the wire layout. The kernel case tnp_sock_wire runs on both.

While node 4 sends and receives its RDP records (from its "rdp start"
to its "rdp records ok"), the relay drops, duplicates and reorders RDP
frames; the kernels check every record arrives once, whole and in order.

Checked here: UDP over TNP both ways (node 4's port 1024 to node 5's
2000, UDP length 100, and the answer back); the SYN from node 4 and the
SYN+ACK from node 5 with 24-byte headers, outstanding-segment field 16
and option flags 3; faults of each kind really applied; the RST+ACK to
node 4's connect to port 101, its acknowledgement SEG.ACK + 1 = 1;
node 4's keepalives while node 5 is silent, the connection's EHOSTDOWN
and a new connection once node 5 speaks again; both kernel cases passed.

  tnp_sock_wire.py --kernel K --work DIR
"""

import argparse
import os
import random
import struct
import sys
import threading
import time

import tnp_wire  # the frame relay and the boot on socket netdevs

MAC = {4: "52:54:00:12:35:70", 5: "52:54:00:12:35:71"}


def parse(frame):
    """(version, proto, dst, src, payload) of a TNP frame, or None."""
    if len(frame) < 22 or frame[12:14] != b"\x88\x50":
        return None
    b = frame[14:]
    v, n = b[0] >> 4, struct.unpack("!H", b[2:4])[0]
    if v & 3 >= 2:
        if len(b) < 16:
            return None
        dst, src = struct.unpack("!II", b[8:16])
        return v, b[0] & 0xF, dst, src, b[16:16 + n]
    return v, b[0] & 0xF, b[6], b[7], b[8:8 + n]


def rdp_fields(pay):
    """The RDP header as a dict, SYN fields included when present."""
    if len(pay) < 20:
        return None
    fl, hl, sp, dp, dl, seq, ack, _sum, mx = struct.unpack("!BBHHHIIHH", pay[:20])
    r = dict(flags=fl & 0xFC, hlen=hl, sport=sp, dport=dp, dlen=dl, seq=seq, ack=ack, max=mx,
             size=len(pay))
    if fl & 0x80 and len(pay) >= 24:
        r["mss"], r["opts"] = struct.unpack("!HH", pay[20:24])
    return r


class Relay(tnp_wire.FrameRelay):
    def __init__(self):
        super().__init__((4, 5))
        self.faults = False
        self.applied = {"drop": 0, "dup": 0, "reorder": 0}
        self.held = {}
        self.rng = random.Random(15)

    def forward(self, to, frame):
        p = parse(frame)
        if not self.faults or p is None or p[1] != 3:
            self.put(to, frame)
            return
        r = self.rng.random()
        if r < 0.08:
            self.applied["drop"] += 1
            return
        if r < 0.16:
            self.applied["dup"] += 1
            self.put(to, frame)
            self.put(to, frame)
            return
        if r < 0.24 and to not in self.held:
            self.applied["reorder"] += 1
            self.held[to] = frame     # goes out behind the next one
            return
        self.put(to, frame)
        if to in self.held:
            self.put(to, self.held.pop(to))

    def idle(self):
        for to in list(self.held):
            self.put(to, self.held.pop(to))

    def on_frame(self, node, frame):
        self.frames.append((time.monotonic(), node, frame))
        self.forward(9 - node, frame)


def boot(kernel, node, port, lines, done, append="ktest.select=tnp_sock_wire"):
    tnp_wire.qemu_boot(kernel, "%s ktest.tnpsock=%d" % (append, node), ((port, MAC[node]),),
                       lines, done)


def seen(lines, text):
    return any(text in l for _, l in list(lines))


def check(relay, lines):
    errors = []
    for node in (4, 5):
        ls = [l for _, l in lines[node]]
        for want in ("tnp-sock: udp ", "tnp-sock: rdp records ok", "tnp-sock: done"):
            if not any(want in l for l in ls):
                errors.append("node %d: no %r" % (node, want))
        if not any(" 0 failed," in l and "passed," in l for l in ls):
            errors.append("node %d: kernel case failed" % node)
    udp = [(frm, parse(f)) for _, frm, f in relay.frames if parse(f) and parse(f)[1] == 4]
    out = [p for frm, p in udp if frm == 4 and p[2] == 5]
    back = [p for frm, p in udp if frm == 5 and p[2] == 4]
    if not out or not back:
        errors.append("UDP: %d datagrams from 4, %d from 5" % (len(out), len(back)))
    else:
        sp, dp, ln, _ = struct.unpack("!HHHH", out[0][4][:8])
        if (sp, dp, ln, len(out[0][4])) != (1024, 2000, 100, 108):
            errors.append("UDP from 4: ports %d->%d length %d size %d" %
                          (sp, dp, ln, len(out[0][4])))
        sp, dp, ln, _ = struct.unpack("!HHHH", back[0][4][:8])
        if (sp, dp, ln) != (2000, 1024, 100):
            errors.append("UDP from 5: ports %d->%d length %d" % (sp, dp, ln))
    segs = [(frm, rdp_fields(parse(f)[4])) for _, frm, f in relay.frames
            if parse(f) and parse(f)[1] == 3]
    syn = [s for frm, s in segs if frm == 4 and s and s["flags"] == 0x80 and s["dport"] == 100]
    synack = [s for frm, s in segs if frm == 5 and s and s["flags"] == 0xC0]
    for what, l in (("SYN", syn), ("SYN+ACK", synack)):
        if not l:
            errors.append("no %s" % what)
        elif (l[-1]["hlen"], l[-1]["size"], l[-1]["max"], l[-1].get("opts")) != (12, 24, 16, 3):
            errors.append("%s: %r" % (what, l[-1]))
    ka = [s for frm, s in segs if frm == 4 and s and s["flags"] == 0x44]
    if len(ka) < 3:
        errors.append("%d keepalives from node 4" % len(ka))
    l4 = [l for _, l in lines[4]]
    for want in ("tnp-sock: keepalive error 64", "tnp-sock: reconnect 0"):
        if not any(want in l for l in l4):
            errors.append("node 4: no %r" % want)
    rst = [s for frm, s in segs if frm == 5 and s and s["flags"] == 0x50 and s["sport"] == 101]
    if not rst or rst[0]["ack"] != 1 or rst[0]["seq"] != 0 or rst[0]["size"] != 20:
        errors.append("RST+ACK for port 101: %r" % (rst[:1],))
    for kind, n in relay.applied.items():
        if n == 0:
            errors.append("no %s applied" % kind)
    return errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    relay = Relay()
    threading.Thread(target=relay.run, daemon=True).start()
    lines = {4: [], 5: []}
    done = {4: threading.Event(), 5: threading.Event()}
    for node in (4, 5):
        threading.Thread(target=boot, args=(a.kernel, node, relay.port(node), lines[node],
                                            done[node]), daemon=True).start()
    # Faults while node 4's records travel, clean delivery before and after.
    end = time.monotonic() + 600
    while not seen(lines[4], "tnp-sock: rdp start") and time.monotonic() < end \
            and not done[4].is_set():
        time.sleep(0.05)
    relay.faults = True
    while not seen(lines[4], "tnp-sock: rdp records ok") and time.monotonic() < end \
            and not done[4].is_set():
        time.sleep(0.05)
    relay.faults = False
    for node in (4, 5):
        done[node].wait(600)
    relay.stop = True
    errors = check(relay, lines)
    with open(os.path.join(a.work, "console.txt"), "w") as f:
        for node in (4, 5):
            f.write("".join("[%d] %s\n" % (node, l) for _, l in lines[node]))
    with open(os.path.join(a.work, "frames.txt"), "w") as f:
        for t, frm, fr in relay.frames:
            p = parse(fr)
            if p is not None and p[1] != 1:
                f.write("%.3f from %d proto %d %s\n" % (t, frm, p[1], p[4][:24].hex()))
    print("faults applied: %r" % relay.applied)
    if errors:
        for node in (4, 5):
            sys.stdout.write("".join("[%d] %s\n" % (node, l) for _, l in lines[node][-30:]))
        print("\n".join(errors))
        print("tnp_sock_wire: 0 passed, 1 failed")
        return 1
    print("tnp_sock_wire: 1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
