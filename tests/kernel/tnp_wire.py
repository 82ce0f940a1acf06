#!/usr/bin/env python3
"""Two test kernels on two wires, nodes 4 and 5 on fxp0 and fxp1 (a
master alias wants an alternate link), joined through this script: each
guest's socket netdevs connect to ports here (QEMU's framing: a 4-byte
big-endian length before each frame), and the script relays frames
between them, link by link, while joining as a third end, node 9, with a
struct codec of TNP written from the wire layout. The kernel case
tnp_wire runs on both.

Node 9 talks from the start, every 50 ms until both guests have booted.
Checked: each guest learns the other and node 9; hellos about once a
second from each (by the guest's own ticks, which each prints for the
hellos it sends); node 4 becomes master with the master alias (node 1 in
its hellos), node 5 adopts node 6; after node 4 stops its hellos node 5's
entry expires 2 to 5 seconds after the last one it heard (by node 5's own
clocks, as it prints them). The crafted-frame table, sent to node
4 from node 9: an echo request is answered (type 2, same payload); one
in three fragments, in order, is answered once; an out-of-order run and
a version-0 packet, a short packet and one for another node are not;
echo requests to 255 (version 1) and 0xFFFFFFFF (version 3) are; a
hello of ten records teaches nothing, one of nine does. Each row ends
when node 4 has answered an echo sent after it (it takes frames in order),
not after a fixed time.

  tnp_wire.py --kernel K --work DIR
"""

import argparse
import os
import re
import select
import socket
import struct
import subprocess
import sys
import threading
import time

from patience import patience

QEMU = "qemu-system-i386"
MAC = {4: "52:54:00:12:34:70", 5: "52:54:00:12:34:71"}
MAC1 = {4: "52:54:00:12:34:72", 5: "52:54:00:12:34:73"}
OWN9 = bytes.fromhex("020000000009")
BCAST = b"\xff" * 6


def mac_bytes(s):
    return bytes(int(x, 16) for x in s.split(":"))


def tnp(ver, proto, dst, src, payload, frag=0, seq=1, length=None):
    n = len(payload) if length is None else length
    if ver & 3 >= 2:
        hdr = struct.pack("!BBHHHII", ver << 4 | proto, frag, n, seq, 0, dst, src)
    else:
        hdr = struct.pack("!BBHHBB", ver << 4 | proto, frag, n, seq, dst & 0xff, src & 0xff)
    return hdr + payload


def parse(frame):
    """(dst mac, src mac, version, proto, frag, len, seq, dst, src, payload) or None."""
    if len(frame) < 22 or frame[12:14] != b"\x88\x50":
        return None
    b = frame[14:]
    v, frag, n, seq = b[0] >> 4, b[1], *struct.unpack("!HH", b[2:6])
    if v & 3 >= 2:
        if len(b) < 16:
            return None
        dst, src = struct.unpack("!II", b[8:16])
        pay = b[16:16 + n]
    else:
        dst, src, pay = b[6], b[7], b[8:8 + n]
    return frame[:6], frame[6:12], v, b[0] & 0xf, frag, n, seq, dst, src, pay


def hello(ver, recs, hold=3000):
    body = struct.pack("!HH", 1000, hold)
    for mtu, hc, addr in recs:
        if ver & 3 >= 2:
            body += struct.pack("!HBBI", mtu, 0, hc, addr)
        else:
            body += struct.pack("!HBB", mtu, addr & 0xff, hc)
    return body


def hello_records(ver, pay):
    out, size = [], 8 if ver & 3 >= 2 else 4
    for off in range(4, len(pay) - size + 1, size):
        if size == 8:
            out.append(struct.unpack("!I", pay[off + 4:off + 8])[0])
        else:
            out.append(pay[off + 2])
    return out


class FrameRelay:
    """A listening port per end for QEMU's socket netdevs; each frame read
    from an end goes to on_frame(end, frame), and idle() runs when nothing
    came for 0.2 s."""

    def __init__(self, ends):
        self.listeners = {}
        self.conns = {}
        self.frames = []          # (time, from node, frame)
        self.lock = threading.Lock()
        self.stop = False
        for end in ends:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", 0))
            s.listen(1)
            self.listeners[end] = s

    def port(self, end):
        return self.listeners[end].getsockname()[1]

    def put(self, end, frame):
        c = self.conns.get(end)
        if c is not None:
            with self.lock:
                c.sendall(struct.pack("!I", len(frame)) + frame)

    def idle(self):
        pass

    def run(self):
        bufs = {}
        while not self.stop:
            socks = list(self.listeners.values()) + list(self.conns.values())
            r, _, _ = select.select(socks, [], [], 0.2)
            if not r:
                self.idle()
            for s in r:
                end = next((n for n, l in self.listeners.items() if l is s), None)
                if end is not None:
                    c, _ = s.accept()
                    self.conns[end] = c
                    bufs[end] = b""
                    continue
                end = next(n for n, c in self.conns.items() if c is s)
                data = s.recv(65536)
                if not data:
                    del self.conns[end]
                    continue
                bufs[end] += data
                while len(bufs[end]) >= 4:
                    n = struct.unpack("!I", bufs[end][:4])[0]
                    if len(bufs[end]) < 4 + n:
                        break
                    frame, bufs[end] = bufs[end][4:4 + n], bufs[end][4 + n:]
                    self.on_frame(end, frame)


class Hub(FrameRelay):
    """Both links of nodes 4 and 5, joined link by link; link 0's frames
    are kept."""

    def __init__(self):
        super().__init__(((4, 0), (4, 1), (5, 0), (5, 1)))

    def send(self, node, frame, link=0):
        self.put((node, link), frame)

    def on_frame(self, end, frame):
        if end[1] == 0:
            self.frames.append((time.monotonic(), end[0], frame))
        self.send(9 - end[0], frame, end[1])


def qemu_boot(kernel, append, nics, lines, done):
    """Boots kernel with an i82557b per (port, mac) of nics on socket
    netdevs; (time, line) of the console into lines until the summary."""
    cmd = [QEMU, "-M", "pc", "-m", "128", "-display", "none", "-serial", "stdio",
           "-monitor", "none", "-no-reboot", "-nodefaults",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-kernel", kernel,
           "-append", append]
    for i, (port, mac) in enumerate(nics):
        cmd += ["-netdev", "socket,id=n%d,connect=127.0.0.1:%d" % (i, port),
                "-device", "i82557b,netdev=n%d,mac=%s" % (i, mac)]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + patience(600)
    buf = b""
    try:
        while time.monotonic() < deadline:
            r, _, _ = select.select([proc.stdout], [], [], 0.5)
            if not r:
                if proc.poll() is not None:
                    break
                continue
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                text = line.decode("utf-8", "replace").rstrip("\r")
                lines.append((time.monotonic(), text))
                if "passed," in text and "failed," in text:
                    deadline = time.monotonic() + 3
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        done.set()


def boot(kernel, node, port, lines, done):
    qemu_boot(kernel, "ktest.select=tnp_wire ktest.tnpwire=%d" % node,
              ((port[0], MAC[node]), (port[1], MAC1[node])), lines, done)


def wait_line(lines, text, timeout):
    end = time.monotonic() + timeout
    while True:
        for t, l in list(lines):
            if text in l:
                return t
        if time.monotonic() >= end:
            return None
        time.sleep(0.2)


ECHO = struct.pack("!HH", 0, 1) + b"abcd"
MARK = b"mk"
# Bound on one marker's answer: a guest on a loaded host can stall for
# seconds; one that never answers fails the table.
MARK_WAIT = 30


def replies(hub, since, node=4, to=9):
    """Echo replies node sent to node to after since, less the markers'."""
    out = []
    for t, frm, f in list(hub.frames):
        p = parse(f)
        # A master answers from its alias, node 1.
        if (t >= since and frm == node and p and p[3] == 2 and p[8] in (node, 1) and
                p[7] == to and p[9][4:6] != MARK):
            out.append(p)
    return out


def marked(hub, since, tag):
    """Whether node 4 answered the marker echo tag after since."""
    want = struct.pack("!HH", 0, 2) + MARK + tag
    return any(t >= since and frm == 4 and p and p[3] == 2 and p[9] == want
               for t, frm, p in ((t, frm, parse(f)) for t, frm, f in list(hub.frames)))


def crafted(hub):
    """The table of frames node 9 sends node 4; errors as text."""
    dmac = mac_bytes(MAC[4])
    e = lambda body, dst=dmac: dst + OWN9 + b"\x88\x50" + body
    rows = [
        ("echo", [e(tnp(3, 2, 4, 9, ECHO))], 1),
        ("fragments in order", [e(tnp(3, 2, 4, 9, ECHO[:4], 0x80, 40)),
                                e(tnp(3, 2, 4, 9, b"ab", 0x81, 40)),
                                e(tnp(3, 2, 4, 9, b"cd", 0x02, 40))], 1),
        ("fragments out of order", [e(tnp(3, 2, 4, 9, ECHO[:4], 0x80, 41)),
                                    e(tnp(3, 2, 4, 9, b"cd", 0x02, 41))], 0),
        ("second first fragment", [e(tnp(3, 2, 4, 9, ECHO[:4], 0x80, 42)),
                                   e(tnp(3, 2, 4, 9, ECHO[:4], 0x80, 43)),
                                   e(tnp(3, 2, 4, 9, b"abcd", 0x01, 43))], 1),
        ("version 0", [e(tnp(0, 2, 4, 9, ECHO))], 0),
        ("short packet", [e(tnp(3, 2, 4, 9, ECHO, length=40))], 0),
        ("another node", [e(tnp(3, 2, 77, 9, ECHO))], 0),
        ("to 255", [e(tnp(1, 2, 255, 9, ECHO), BCAST)], 1),
        ("to all ones", [e(tnp(3, 2, 0xFFFFFFFF, 9, ECHO), BCAST)], 1),
    ]
    # Node 11 named in a hello of ten records is not learned, node 12 in one
    # of nine is; each then asks for an echo, answered only where known.
    bh = lambda recs: e(tnp(3, 1, 0xFFFFFFFF, 9, hello(3, recs)), BCAST)
    rows += [
        ("ten records", [bh([(1500, 1, 11)] * 10), e(tnp(3, 2, 4, 11, ECHO))], 0, 11),
        ("nine records", [bh([(1500, 1, 12)] * 9), e(tnp(3, 2, 4, 12, ECHO))], 1, 12),
    ]
    errors = []
    for i, row in enumerate(rows):
        what, frames, want = row[:3]
        to = row[3] if len(row) > 3 else 9
        since = time.monotonic()
        for f in frames:
            hub.send(4, f)
            time.sleep(0.2)
        # Node 4 takes its frames in order, so once it has answered an echo
        # sent after the row, any answer to the row has come too.
        tag = struct.pack("!H", i)
        hub.send(4, e(tnp(3, 2, 4, 9, struct.pack("!HH", 0, 1) + MARK + tag, seq=200 + i)))
        end = time.monotonic() + MARK_WAIT
        while not marked(hub, since, tag) and time.monotonic() < end:
            time.sleep(0.05)
        if not marked(hub, since, tag):
            errors.append("%s: no answer to the marker echo in %d s" % (what, MARK_WAIT))
            break
        got = replies(hub, since, to=to)
        if len(got) != want:
            errors.append("%s: %d replies, want %d" % (what, len(got), want))
        for p in got:
            if p[9][:2] != b"\0\0" or p[9][2:4] != b"\0\2":
                errors.append("%s: reply type %r" % (what, p[9][:4]))
    return errors


def check(hub, lines):
    errors = []
    l4 = [l for _, l in lines[4]]
    l5 = [l for _, l in lines[5]]
    for node, ls in ((4, l4), (5, l5)):
        for want in ("tnp-wire: learned %d" % (9 - node), "tnp-wire: learned 9", "tnp-wire: done"):
            if not any(want in l for l in ls):
                errors.append("node %d: no %r" % (node, want))
        if not any("1 failed," not in l and " 0 failed," in l for l in ls):
            errors.append("node %d: kernel case failed" % node)
    # Hellos about once a second from each guest, before the silence, in
    # the guest's own ticks: a guest starved by a loaded host runs behind
    # the host's clock.
    for node in (4, 5):
        ts = [t for t, frm, f in hub.frames
              if frm == node and parse(f) and parse(f)[3] == 1]
        if len(ts) < 5:
            errors.append("node %d: %d hellos" % (node, len(ts)))
        # Three at least: a guest starved of its ticks may send only a few
        # by its own clock before it is done.
        hz, stamps = hello_stamps(lines[node])
        if hz is None or len(stamps) < 3:
            errors.append("node %d: %d hello stamps" % (node, len(stamps)))
        else:
            gaps = [(b - a) / hz for a, b in zip(stamps, stamps[1:]) if b - a > 0.3 * hz]
            if gaps and not 0.5 <= sorted(gaps)[len(gaps) // 2] <= 1.6:
                errors.append("node %d: hello gap %.2f s" % (node, sorted(gaps)[len(gaps) // 2]))
    # The master alias in node 4's hellos.
    alias = any(frm == 4 and parse(f) and parse(f)[3] == 1 and
                1 in hello_records(parse(f)[2], parse(f)[9]) for _, frm, f in hub.frames)
    if not alias:
        errors.append("node 4 never announced the master alias")
    if not any("tnp-wire: backup server 0x6" in l for l in l5):
        errors.append("node 5 did not adopt node 6")
    off = wait_line(lines[4], "tnp-wire: hello off", 0)
    gone = wait_line(lines[5], "tnp-wire: expired 4", 0)
    span = expiry(lines[5])
    if off is None or gone is None or span is None:
        errors.append("no expiry seen")
    else:
        # Node 5's own time from the last hello it heard from node 4: the
        # hold runs on its uptime, the scan that ends it once a second on
        # its ticks, and a starved guest loses ticks, not uptime; so the
        # floor is checked in uptime, and the 5 s ceiling as 4 s of
        # uptime (the hold and the whole-second clock's rounding), then
        # at most one scan in ticks (a second, and a quarter for the
        # scan's and this check's own lateness).
        up, tk, scan = span
        if up < 2.0:
            errors.append("expiry %.2f s of uptime after the last hello" % up)
        if tk > 5.5 or scan > 1.25:
            errors.append("expiry %.2f s of ticks after the last hello, %.2f s after "
                          "4 s of uptime" % (tk, scan))
    return errors


def hello_stamps(ls):
    """hz and the ticks of the hellos a guest printed."""
    hz, stamps = None, []
    for _, l in ls:
        m = re.search(r"tnp-wire: hz (\d+),", l)
        if m:
            hz = int(m.group(1))
        m = re.search(r"tnp-wire: hellos at((?: -?\d+)+)$", l)
        if m:
            stamps += [int(x) for x in m.group(1).split()]
    return (hz if hz else None), stamps


def expiry(ls):
    """(uptime s, ticks s) from node 5's last hello of node 4 to its
    entry's expiry, and the ticks (s) from 4 s of uptime after it (0 when
    it came sooner), or None."""
    hz, _ = hello_stamps(ls)
    for _, l in ls:
        m = re.search(r"expired 4 at -?\d+, (-?\d+) ms uptime and (-?\d+) ticks after its "
                      r"last hello, (-?\d+) ticks after 4 s", l)
        if m and hz:
            return (int(m.group(1)) / 1000.0, int(m.group(2)) / hz,
                    max(int(m.group(3)), 0) / hz)
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    hub = Hub()
    ht = threading.Thread(target=hub.run, daemon=True)
    ht.start()
    lines = {4: [], 5: []}
    done = {4: threading.Event(), 5: threading.Event()}
    for node in (4, 5):
        ports = (hub.port((node, 0)), hub.port((node, 1)))
        threading.Thread(target=boot, args=(a.kernel, node, ports, lines[node],
                                            done[node]), daemon=True).start()
    # Node 9's hellos, once a second, to both guests; every 50 ms while
    # they boot, so frames reach their controllers before the drivers do
    # (a request left pending on the slave 8259A then, withdrawn at its
    # start-up, once left every slave line blocked for good).
    stop = threading.Event()

    table_done = threading.Event()

    def booted():
        return all(wait_line(lines[n], "tnp-wire: up", 0) is not None for n in (4, 5))

    def hellos():
        seq = 0
        while not stop.is_set():
            seq += 1
            recs = [(1500, 1, 9)] + ([(1500, 1, 10)] if table_done.is_set() else [])
            f = BCAST + OWN9 + b"\x88\x50" + tnp(3, 1, 0xFFFFFFFF, 9, hello(3, recs), seq=seq)
            hub.send(4, f)
            hub.send(5, f)
            stop.wait(1.0 if booted() else 0.05)
    threading.Thread(target=hellos, daemon=True).start()
    errors = []
    if wait_line(lines[4], "tnp-wire: learned 9", patience(300)) is None:
        errors.append("node 4 never learned node 9")
    else:
        errors += crafted(hub)
    table_done.set()
    for node in (4, 5):
        done[node].wait(patience(600))
    stop.set()
    hub.stop = True
    errors += check(hub, lines)
    with open(os.path.join(a.work, "frames.txt"), "w") as f:
        for t, frm, fr in hub.frames:
            p = parse(fr)
            if p is not None and p[3] != 1:
                f.write("%.2f from %d v%d proto %d frag %#x len %d dst %#x src %#x %s\n" %
                        (t, frm, p[2], p[3], p[4], p[5], p[7], p[8], p[9].hex()))
    with open(os.path.join(a.work, "console.txt"), "w") as f:
        for node in (4, 5):
            f.write("".join("[%d] %s\n" % (node, l) for _, l in lines[node]))
    if errors:
        for node in (4, 5):
            sys.stdout.write("".join("[%d] %s\n" % (node, l) for _, l in lines[node][-40:]))
        print("\n".join(errors))
        print("tnp_wire: 0 passed, 1 failed")
        return 1
    print("tnp_wire: 1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
