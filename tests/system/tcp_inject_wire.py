#!/usr/bin/env python3
"""A user program's TCP connection to the host's Linux stack while scapy
injects into it. Boots the plain kernel with the system image (only the
program tcpinject, and /etc/tcpinject.peer) and fxp0 on a tap in a
namespace of its own where Linux is 192.0.2.1/24 and listens on 7300.
From the guest's segments (sniffed on the tap) the peer learns both
sequence numbers and Linux's timestamp, then sends: a reset inside the
window but not at its left edge, a SYN inside the window (each must draw
an acknowledgement and leave the connection up), data with an old
timestamp (dropped and acknowledged: the guest later reads "go", not
"stale"), port unreachables quoting in- and out-of-window sequence numbers
(an established connection ignores them), "go". The guest then fills
Linux's closed window; its window probe is answered with a
fragmentation-needed error of MTU 300 quoting a sequence number outside
the window and one of MTU 400 quoting the probe; the transfer must finish
(the route to an on-link host has no metrics record for the MTU, so the
segments keep their size; the peer prints the largest before and after).
Resets and SYNs are answered because the guest turns on
net.inet.tcp.tcp_rst_syn_ack for the case. tshark checks the sum of every
guest segment.

  tcp_inject_wire.py --kernel K --rootimage ISO --work DIR
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tcp_sys_wire as tw  # noqa: E402  (the run with a peer in a namespace)

PEER = r"""
import socket, struct, sys, threading, time
from scapy.all import AsyncSniffer, IP, TCP, Raw, send, conf
conf.verb = 0
G, H = "192.0.2.2", "192.0.2.1"
lock = threading.Lock()
def say(text):
    with lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()
segs = []
def seen(p):
    if IP not in p or TCP not in p or p[IP].src != G or p[TCP].dport != 7300:
        return
    ip, t = p[IP], p[TCP]
    n = ip.len - ip.ihl * 4 - t.dataofs * 4
    ts = dict((o[0], o[1]) for o in t.options if isinstance(o, tuple)).get("Timestamp")
    with lock:
        segs.append((time.monotonic(), t.seq, t.ack, int(t.flags), n, ts, t.sport,
                     bytes(ip)[:28]))
sn = AsyncSniffer(iface="tap0", prn=seen, store=False)
sn.start()
time.sleep(1)
ls = socket.socket()
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
ls.bind((H, 7300))
ls.listen(1)
say("peer up")
c, _ = ls.accept()
c.settimeout(120)
say("hello " + c.recv(16).decode("ascii", "replace"))
time.sleep(1)
with lock:
    last = segs[-1]
g_nxt, h_nxt, port = (last[1] + last[4]) & 0xffffffff, last[2], last[6]
tsval, tsecr = last[5] if last[5] else (0, 0)
def acked(after, ack, timeout=5):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with lock:
            if any(s[0] > after and s[3] == 0x10 and s[4] == 0 and s[2] == ack for s in segs):
                return True
        time.sleep(0.05)
    return False
def segment(flags, seq, data=b"", opts=()):
    send(IP(src=H, dst=G) / TCP(sport=7300, dport=port, seq=seq, ack=g_nxt, flags=flags,
                                window=1024, options=list(opts)) / Raw(data))
def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff
def unreach(code, mtu, quote, seq):
    q = quote[:24] + struct.pack("!I", seq & 0xffffffff)
    m = struct.pack("!BBHHH", 3, code, 0, 0, mtu) + q
    m = m[:2] + struct.pack("!H", csum(m)) + m[4:]
    send(IP(src=H, dst=G, proto=1) / Raw(m))
for what, flags, seq, data, opts in (
        ("rst", "R", h_nxt + 1000, b"", ()),
        ("syn", "S", h_nxt + 500, b"", ()),
        ("old ts", "PA", h_nxt, b"stale", [("Timestamp", ((tsecr - 100000) & 0xffffffff,
                                                           tsval))])):
    t0 = time.monotonic()
    segment(flags, seq, data, opts)
    say("%s %s" % (what, "acked" if acked(t0, h_nxt) else "unanswered"))
    time.sleep(1.2)  # past any per-second limit of those answers
unreach(3, 0, last[7], g_nxt)
unreach(3, 0, last[7], g_nxt + 1000000)
time.sleep(0.5)
c.sendall(b"go")
t_go = time.monotonic()
probe = None
end = time.monotonic() + 90
while probe is None and time.monotonic() < end:
    time.sleep(0.2)
    with lock:
        probe = next((s for s in segs if s[0] > t_go and s[4] == 1), None)
if probe is None:
    say("no window probe")
else:
    unreach(4, 300, probe[7], probe[1] + 1000000)
    time.sleep(0.3)
    unreach(4, 400, probe[7], probe[1])
    t_icmp = time.monotonic()
    say("frag needed sent")
    time.sleep(0.5)
    n = 0
    while n < 200000:
        d = c.recv(65536)
        if not d:
            break
        n += len(d)
    say("read %d" % n)
    c.sendall(b"bye")
    time.sleep(1)
    with lock:
        before = max([s[4] for s in segs if s[0] < t_icmp] or [0])
        after = max([s[4] for s in segs if s[0] > t_icmp] or [0])
    say("payload before %d after %d" % (before, after))
c.close()
for line in sys.stdin:
    if line.strip() == "quit":
        break
sn.stop()
"""


def image(rootimage, work):
    tw.peer_image(rootimage, work, "tcpinject")


def bad_sums(pcap):
    """Guest TCP segments whose checksum tshark finds wrong (status 0)."""
    out = subprocess.run(["tshark", "-r", pcap, "-o", "tcp.check_checksum:TRUE",
                          "-Y", "ip.src == 192.0.2.2 && tcp", "-T", "fields",
                          "-e", "frame.number", "-e", "tcp.checksum.status"],
                         capture_output=True, text=True, check=False).stdout
    rows = [r.split("\t") for r in out.splitlines()]
    if len(rows) < 10:
        return ["only %d guest segments in the pcap" % len(rows)]
    return ["guest segment %s has a bad checksum" % r[0] for r in rows
            if len(r) > 1 and r[1] == "0"]


def main():
    # The sniffer must be up before the guest connects.
    _, lines, results, pcap = tw.run_with_peer("tcp_inject_wire", "tcpinj", PEER, image, {},
                                               wait_for="peer up")
    text = "\n".join(lines)
    errors = []
    if "ok tcpinject.injected" not in text or "system: 1 passed, 0 failed" not in text:
        errors.append("the program failed or did not finish")
    for want in ("hello hello", "rst acked", "syn acked", "old ts acked", "frag needed sent",
                 "read 200000"):
        if want not in results:
            errors.append("peer: no %r" % want)
    if os.path.exists(pcap):
        errors += bad_sums(pcap)
    else:
        errors.append("no pcap")
    return tw.report("tcp_inject_wire", lines, results, errors,
                     "injected resets, SYNs, timestamps and ICMP errors checked")


if __name__ == "__main__":
    sys.exit(main())
