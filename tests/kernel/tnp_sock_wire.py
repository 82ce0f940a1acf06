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
and a new connection once node 5 speaks again; node 4's SYN to port 103,
all of whose segments the relay drops, tried 12 times before ECONNREFUSED
(a try node 4 reports refused on the way out never reaches the relay);
both kernel cases passed.

Before node 5 listens on port 100 it listens on 102, and the relay speaks
to it as node 4 from ports 3000 and up with segments of its own codec
(crafted() below): a short SYN, RSTs in Listen, Syn-Rcvd, Open and on a
closed port (no connection: a segment without RST is answered with RST+ACK,
sequence 0, acknowledgement SEG.ACK + 1), EACK in Syn-Rcvd, out-of-window sequences in Syn-Rcvd and
Open (answered with an ACK), a SYN+ACK never acknowledged (sent 12 times
in all), and last a connection that brings node 5 the record "crafted".
Node 5's answers to those ports stay with the relay; node 5's RDP
interrupt profile counts the segments to port 102 and from port 3003.

  tnp_sock_wire.py --kernel K --work DIR
"""

import argparse
import os
import random
import struct
import sys
import threading
import time

from patience import patience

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


SYN, ACK, EACK, RST, NUL = 0x80, 0x40, 0x20, 0x10, 0x08
CRAFT_PORTS = range(3000, 3010)
BLACK_HOLE = 103        # node 4's segments to this port are dropped


def rdp_seg(flags, sport, dport, seq, ack, data=b"", mx=16, mss=1000, opts=0, short=False):
    """An RDP segment (checksum 0: not checked), version 2 in the flags."""
    syn = bool(flags & SYN) and not short
    b = struct.pack("!BBHHHIIHH", flags | 2, 12 if syn else 10, sport, dport, len(data), seq,
                    ack, 0, mx if syn else 0)
    if syn:
        b += struct.pack("!HH", mss, opts)
    return b + data


class Relay(tnp_wire.FrameRelay):
    def __init__(self):
        super().__init__((4, 5))
        self.faults = False
        self.applied = {"drop": 0, "dup": 0, "reorder": 0}
        self.held = {}
        self.rng = random.Random(15)
        self.answers = []        # (time, RDP fields) node 5 sent to CRAFT_PORTS
        self.black_hole = []     # node 4's segments to BLACK_HOLE
        self.injected = []       # (source port, destination port, whole)

    def inject(self, seg):
        """A segment from node 4's address and MAC to node 5."""
        eth = tnp_wire.mac_bytes(MAC[5]) + tnp_wire.mac_bytes(MAC[4]) + b"\x88\x50"
        self.put(5, eth + tnp_wire.tnp(3, 3, 5, 4, seg))

    def forward(self, to, frame):
        p = parse(frame)
        r = rdp_fields(p[4]) if p is not None and p[1] == 3 else None
        if r is not None and to == 4 and r["dport"] in CRAFT_PORTS:
            self.answers.append((time.monotonic(), r))
            return
        if r is not None and to == 5 and r["dport"] == BLACK_HOLE:
            self.black_hole.append(r)
            return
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


def crafted(relay):
    """Node 5's answers to the relay's own segments; errors as text."""
    errors = []

    def to(port, since, flags=None):
        return [r for t, r in list(relay.answers)
                if t >= since and r["dport"] == port and (flags is None or r["flags"] == flags)]

    def wait(port, since, flags, n=1, secs=20):
        end = time.monotonic() + secs
        while time.monotonic() < end and len(to(port, since, flags)) < n:
            time.sleep(0.05)
        got = to(port, since, flags)
        return got[0] if len(got) >= n else None

    def send(flags, sport, seq, ack, data=b"", dport=102, **kw):
        # Stamped before it goes: the relay's thread may record the
        # answer before this one runs again on a loaded host.
        t = time.monotonic()
        relay.inject(rdp_seg(flags, sport, dport, seq, ack, data, **kw))
        relay.injected.append((sport, dport, not kw.get("short", False)))
        return t

    def quiet(port, since, what, flags=None, secs=1.5):
        time.sleep(secs)
        got = to(port, since, flags)
        if got:
            errors.append("%s: answered %r" % (what, got[0]))

    def open_syn_rcvd(sport):
        t = send(SYN, sport, 1000, 0)
        sa = wait(sport, t, SYN | ACK)
        if sa is None:
            errors.append("port %d: no SYN+ACK" % sport)
        elif (sa["ack"], sa["hlen"], sa["size"], sa["max"]) != (1000, 12, 24, 16):
            errors.append("port %d: SYN+ACK %r" % (sport, sa))
        return sa

    def expect(port, since, flags, seq, ack, what):
        """The answer's arrival time (or now when none came)."""
        r = wait(port, since, flags)
        if r is None:
            errors.append("%s: no answer with flags %#x" % (what, flags))
            return time.monotonic()
        if (r["seq"], r["ack"] if ack is not None else None) != (seq, ack):
            errors.append("%s: seq %d ack %d, want %d %r" % (what, r["seq"], r["ack"], seq, ack))
        return next(x for x, a in list(relay.answers) if a is r)

    def reset(port, segack, what):
        """After an RST the connection sits in Close-Wait, which answers
        nothing, then goes: an ACK (resent every half second) is answered
        by its tcb in Closed (RST, sequence SEG.ACK + 1) or, once the tcb is
        gone, as for no connection (RST+ACK, sequence 0, acknowledgement
        SEG.ACK + 1). The first answer must be one of those; its arrival
        time is returned."""
        end = time.monotonic() + 20
        since = time.monotonic()
        got = []
        while time.monotonic() < end and not got:
            send(ACK, port, 1001, segack)
            time.sleep(0.5)
            # (A SYN+ACK resent before the RST landed is no answer.)
            got = [(x, a) for x, a in list(relay.answers)
                   if x >= since and a["dport"] == port and a["flags"] != SYN | ACK]
        if not got:
            errors.append("%s: no reset" % what)
            return time.monotonic()
        x, a = got[0]
        if (a["flags"], a["seq"]) not in ((RST, segack + 1), (RST | ACK, 0)) or \
                (a["flags"] == RST | ACK and a["ack"] != segack + 1):
            errors.append("%s: %r" % (what, a))
        return x

    def gone(port, after, what):
        """Node 5 answers in order: once it has answered a segment sent after
        the RST as having no connection, nothing more of the old one may
        follow."""
        quiet(port, after + 1e-6, what, SYN | ACK)

    # A SYN four bytes short is dropped unanswered.
    t = send(SYN, 3000, 1000, 0, short=True)
    quiet(3000, t, "short SYN")
    # RST to the listener, RST and ACK to a port nobody listens on.
    t = send(RST, 3004, 1, 0)
    quiet(3004, t, "RST in Listen")
    t = send(RST, 3004, 1, 0, dport=104)
    quiet(3004, t, "RST to a closed port")
    t = send(ACK, 3004, 1, 500, dport=104)
    expect(3004, t, RST | ACK, 0, 501, "ACK to a closed port")
    # Syn-Rcvd: EACK, an out-of-window sequence, RST, then nothing there.
    sa = open_syn_rcvd(3001)
    if sa is not None:
        iss = sa["seq"]
        t = send(EACK | ACK, 3001, 1001, 777)
        expect(3001, t, RST, 778, None, "EACK in Syn-Rcvd")
        t = send(ACK, 3001, 1100, iss)
        expect(3001, t, ACK, iss + 1, 1000, "out of window in Syn-Rcvd")
        send(RST, 3001, 1001, 0)
        gone(3001, reset(3001, iss, "ACK after RST in Syn-Rcvd"),
             "SYN+ACK after RST in Syn-Rcvd")
    # Open: an out-of-window sequence, RST, then nothing there.
    sa = open_syn_rcvd(3002)
    if sa is not None:
        iss = sa["seq"]
        send(ACK, 3002, 1001, iss)
        t = send(ACK, 3002, 1100, iss)
        opened = expect(3002, t, ACK, iss + 1, 1000, "out of window in Open")
        quiet(3002, opened + 1e-6, "Open: SYN+ACK still resent", SYN | ACK)
        t = send(RST, 3002, 1001, 0)
        quiet(3002, t, "after RST in Open")
        reset(3002, iss, "ACK after RST in Open")
    # A SYN+ACK nobody acknowledges: 12 in all, then the spawn goes.
    t = send(SYN, 3005, 1000, 0)
    end = time.monotonic() + 60
    while time.monotonic() < end:
        got = to(3005, t)
        # Twelve, then 3 s without a thirteenth; a guest starved on a
        # loaded host may pause longer between resends, so fewer go on.
        if len(got) >= 12 and \
                time.monotonic() - max(x for x, r in relay.answers if r["dport"] == 3005) > 3:
            break
        time.sleep(0.1)
    got = to(3005, t)
    if len(got) != 12 or any(r["flags"] != SYN | ACK or r["seq"] != got[0]["seq"] for r in got):
        errors.append("unanswered SYN+ACK: %d segments %r" % (len(got), got[:2]))
    # Last, a connection that brings a record.
    sa = open_syn_rcvd(3003)
    if sa is not None:
        iss = sa["seq"]
        send(ACK, 3003, 1001, iss)
        t = send(ACK, 3003, 1001, iss, b"crafted")
        expect(3003, t, ACK, iss + 1, 1001, "record")
    return errors


def boot(kernel, node, port, lines, done, append="ktest.select=tnp_sock_wire"):
    tnp_wire.qemu_boot(kernel, "%s ktest.tnpsock=%d" % (append, node), ((port, MAC[node]),),
                       lines, done)


def seen(lines, text):
    return any(text in l for _, l in list(lines))


def check(relay, lines, craft_errors):
    errors = list(craft_errors)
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
    for want in ("tnp-sock: keepalive error 64", "tnp-sock: reconnect 0",
                 "tnp-sock: unanswered 61"):
        if not any(want in l for l in l4):
            errors.append("node 4: no %r" % want)
    rst = [s for frm, s in segs if frm == 5 and s and s["flags"] == 0x50 and s["sport"] == 101]
    if not rst or rst[0]["ack"] != 1 or rst[0]["seq"] != 0 or rst[0]["size"] != 20:
        errors.append("RST+ACK for port 101: %r" % (rst[:1],))
    # The first SYN and 11 resends are tries; a try node 4 could not send
    # (it reports how many) never reaches the relay, but still counts.
    hole = relay.black_hole
    unsent = [int(l.split(" unsent ")[1]) for l in l4
              if "tnp-sock: unanswered " in l and " unsent " in l]
    if not unsent:
        errors.append("node 4: no unsent count")
    elif len(hole) + unsent[0] != 12 or len(hole) == 0 or \
            any(s["flags"] != 0x80 for s in hole):
        errors.append("SYNs to port %d: %r, %d not sent" %
                      (BLACK_HOLE, [s["flags"] for s in hole], unsent[0]))
    if not seen(lines[5], "tnp-sock: crafted record crafted"):
        errors.append("node 5: no crafted record")
    # Node 5's interrupt profile: every whole segment the relay sent to
    # port 102 (a short SYN is dropped before it counts), and the three of
    # the record's connection.
    to102 = sum(1 for sp, dp, whole in relay.injected if dp == 102 and whole)
    want = "tnp-sock: profile to 102 %d from 3003 3" % to102
    if not seen(lines[5], want):
        got = [l for _, l in lines[5] if "profile" in l]
        errors.append("node 5: %r, want %r" % (got, want))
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
    # The relay's own segments once node 5 listens on 102.
    craft_errors = []
    end = time.monotonic() + patience(600)
    while not seen(lines[5], "tnp-sock: crafted listening") and time.monotonic() < end \
            and not done[5].is_set():
        time.sleep(0.05)
    if seen(lines[5], "tnp-sock: crafted listening"):
        craft_errors = crafted(relay)
    else:
        craft_errors = ["node 5 never listened on 102"]
    # Faults while node 4's records travel, clean delivery before and after.
    while not seen(lines[4], "tnp-sock: rdp start") and time.monotonic() < end \
            and not done[4].is_set():
        time.sleep(0.05)
    relay.faults = True
    while not seen(lines[4], "tnp-sock: rdp records ok") and time.monotonic() < end \
            and not done[4].is_set():
        time.sleep(0.05)
    relay.faults = False
    for node in (4, 5):
        done[node].wait(patience(600))
    relay.stop = True
    errors = check(relay, lines, craft_errors)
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
