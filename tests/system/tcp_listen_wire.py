#!/usr/bin/env python3
"""The guest's TCP listeners against segments scapy crafts. Boots the plain
kernel with the system image (only the program tcplisten, and
/etc/tcplisten.peer) and fxp0 on a tap in a namespace of its own. scapy
speaks as 192.0.2.9, an address Linux in the namespace does not own (Linux
drops the guest's answers to it without resets of its own; scapy answers
the guest's ARP for it).

When the guest listens on 7100 (cookies on, net.inet.tcp.mssdflt 1400):
a SYN offering MSS 1000 and the same SYN again (the same ISS back); the
connection's data comes in 1000-byte segments; an in-window reset off the
left edge is ignored, a byte is read, an exact reset ends it. An
unanswered SYN: its SYN-ACK comes again 3, 9 and 21 s after the first, and
an ACK at 47 s gets a reset (the entry is gone). 31 SYNs into one hash
bucket (ports differing only in hashed-out bits): the first entry is
evicted, yet an ACK for it is taken through its cookie, with MSS 536 for
the offer of 1000; a SYN inside that connection's window draws a reset.
On 7101 the guest closes first: the host's repeated FIN is answered by a
timestamped ACK from the TIME_WAIT record
(echoing the last timestamp the connection took), and a SYN above the old
sequence opens a new connection. On 7102 small TCP_KA_* values: three
probes a second apart, then a reset. On 7103 the host's window stays shut
and the guest's urgent sends go into its full buffer until the socket
layer's allowance is used, then EWOULDBLOCK. On
7104 the guest finds the host's connection in net.inet.tcp.pcblist and
its owner through .getcred, and drops it with .drop (the host sees the
reset). tshark checks the SYN-ACK times, the
segment sizes, the TIME_WAIT answer's timestamp and the keepalive probes.

  tcp_listen_wire.py --kernel K --rootimage ISO --work DIR
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tcp_sys_wire as tw  # noqa: E402  (the run with a peer in a namespace)
sys.path.insert(0, os.path.join(HERE, "..", "kernel"))
from patience import patience  # noqa: E402  (limits that grow with the load)

LONGEST_PROBE_GAP = patience(3)
import rtengine_wire as rw  # noqa: E402  (the guest's MAC)

PEER = r"""
import collections, sys, threading, time
from scapy.all import AsyncSniffer, ARP, Ether, IP, TCP, Raw, conf, get_if_hwaddr, sendp
conf.verb = 0
G, ME, M = "192.0.2.2", "192.0.2.9", 0xffffffff
MAC, GMAC = get_if_hwaddr("tap0"), "@GMAC@"
lock = threading.Lock()
S = collections.namedtuple("S", "t sport dport seq ack flags n opts")
segs = []
answered = threading.Event()
def say(text):
    with lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()
def seen(p):
    if ARP in p and p[ARP].op == 1 and p[ARP].pdst == ME:
        a = p[ARP]
        sendp(Ether(dst=a.hwsrc, src=MAC) / ARP(op=2, hwsrc=MAC, psrc=ME, hwdst=a.hwsrc,
                                                pdst=a.psrc), iface="tap0")
        return
    if ARP in p and p[ARP].op == 2 and p[ARP].psrc == G and p[ARP].pdst == ME:
        answered.set()
        return
    if IP not in p or TCP not in p or p[IP].src != G or p[IP].dst != ME:
        return
    ip, t = p[IP], p[TCP]
    n = ip.len - ip.ihl * 4 - t.dataofs * 4
    opts = dict((o[0], o[1]) for o in t.options if isinstance(o, tuple))
    with lock:
        segs.append(S(time.monotonic(), t.sport, t.dport, t.seq, t.ack, int(t.flags), n, opts))
sn = AsyncSniffer(iface="tap0", prn=seen, store=False)
sn.start()
time.sleep(1)
say("peer up")
def announce():
    # Asks for the guest's address until it answers, so that it knows
    # 192.0.2.9 and its transmit path runs (its first frames after the
    # configuration have been seen to wait some seconds) before any
    # SYN-ACK is timed.
    end = now() + 40
    while not answered.is_set() and now() < end:
        sendp(Ether(src=MAC, dst="ff:ff:ff:ff:ff:ff") / ARP(op=1, hwsrc=MAC, psrc=ME, pdst=G),
              iface="tap0")
        answered.wait(1)
    say("arp %s" % ("answered" if answered.is_set() else "unanswered"))
now = time.monotonic
def tcp(sport, dport, seq, ack, flags, data=b"", opts=()):
    seg = TCP(sport=sport, dport=dport, seq=seq & M, ack=ack & M, flags=flags, window=65535,
              options=list(opts))
    # Framed here: scapy's own address resolution would take seconds.
    sendp(Ether(src=MAC, dst=GMAC) / IP(src=ME, dst=G) / (seg / Raw(data) if data else seg),
          iface="tap0")
# How long an answer may take grows with the load as the guest's limits do.
SLOW = @SLOW@
def wait(pred, after, timeout=10):
    end = now() + timeout * SLOW
    while now() < end:
        with lock:
            hit = next((s for s in segs if s.t > after and pred(s)), None)
        if hit:
            return hit
        time.sleep(0.02)
    return None
def from_guest(port, sp, pred, after, timeout=10):
    return wait(lambda s: s.sport == port and s.dport == sp and pred(s), after, timeout)
def synack(port, sp, after, timeout=10):
    return from_guest(port, sp, lambda s: s.flags & 0x12 == 0x12, after, timeout)
def largest(port, sp):
    with lock:
        return max([s.n for s in segs if s.sport == port and s.dport == sp] or [0])
def data_end(port, sp):
    with lock:
        return max([s.seq + s.n for s in segs if s.sport == port and s.dport == sp])
MSS1000 = [("MSS", 1000)]

def cached():
    sp, s0 = 40000, 1000000
    t = now(); tcp(sp, 7100, s0, 0, "S", opts=MSS1000)
    a1 = synack(7100, sp, t)
    t = now(); tcp(sp, 7100, s0, 0, "S", opts=MSS1000)
    a2 = synack(7100, sp, t)
    if not a1 or not a2:
        say("dupsyn no answer")
        return
    say("dupsyn %s" % ("same" if a1.seq == a2.seq else "differs"))
    t = now(); tcp(sp, 7100, s0 + 1, a1.seq + 1, "A")
    if not from_guest(7100, sp, lambda s: s.n > 0, t, 20):
        say("cached no data")
        return
    time.sleep(0.5)
    say("cached mss %d" % largest(7100, sp))
    end = data_end(7100, sp)
    tcp(sp, 7100, s0 + 101, end, "R")    # inside the window, not at its edge
    time.sleep(0.3)
    t = now(); tcp(sp, 7100, s0 + 1, end, "PA", b"x")
    if not from_guest(7100, sp, lambda s: s.ack == (s0 + 2) & M, t):
        say("cached byte unacknowledged")
    tcp(sp, 7100, s0 + 2, end, "R")

def timing():
    sp, s0 = 41000, 3000000
    # A timestamp asked for: each SYN-ACK then carries the guest's ticks.
    t = now(); tcp(sp, 7100, s0, 0, "S", opts=MSS1000 + [("Timestamp", (7000, 0))])
    a = synack(7100, sp, t)
    if not a:
        say("timing no answer")
        return
    # The entry goes 45 s after the first SYN-ACK by the guest's clock,
    # which a loaded host slows, and slows more as the load grows: the
    # wait after the third resend (21 s) takes the slower of the pace so
    # far and that of the last resend gap (12 s), and as much again (at
    # load 60 a quarter more was seen to fall short; waiting long costs
    # only time, since an entry that is gone stays gone).
    rs = []
    while len(rs) < 3 and now() < a.t + 80:
        time.sleep(0.2)
        with lock:
            rs = [s.t for s in segs if s.sport == 7100 and s.dport == sp and
                  s.flags & 0x12 == 0x12 and s.t > a.t]
    if len(rs) >= 3:
        pace = max((rs[2] - a.t) / 21, (rs[2] - rs[1]) / 12, 1)
        time.sleep(max(0, rs[2] + 24 * pace * 2 + 2 - now()))
    else:
        time.sleep(max(0, a.t + 60 - now()))
    t = now(); tcp(sp, 7100, s0 + 1, a.seq + 1, "A")
    r = from_guest(7100, sp, lambda s: s.flags & 4, t, 5)
    with lock:
        times = [s.t - a.t for s in segs if s.sport == 7100 and s.dport == sp and
                 s.flags & 0x12 == 0x12]
    say("timing synacks %s" % " ".join("%.1f" % x for x in times))
    say("timing late ack %s" % ("reset" if r else "unanswered"))

def cookie():
    base, ports = 2000000, [0x9000 + 2 * k for k in range(31)]
    t = now()
    for k, sp in enumerate(ports):
        tcp(sp, 7100, base + k * 100000, 0, "S", opts=MSS1000)
    a0, last = synack(7100, ports[0], t), synack(7100, ports[-1], t)
    if not a0 or not last:
        say("bucket unanswered")
        return
    sp = ports[0]
    t = now(); tcp(sp, 7100, base + 1, a0.seq + 1, "A")
    if not from_guest(7100, sp, lambda s: s.n > 0, t, 20):
        say("cookie no data")
        return
    time.sleep(0.5)
    say("cookie mss %d" % largest(7100, sp))
    t = now(); tcp(sp, 7100, base + 51, data_end(7100, sp), "S")
    r = from_guest(7100, sp, lambda s: s.flags & 4, t, 5)
    say("cookie syn %s" % ("reset" if r else "no reset"))

def final():
    sp, s0 = 44000, 4000000
    t = now(); tcp(sp, 7100, s0, 0, "S")
    a = synack(7100, sp, t)
    if not a:
        say("final no answer")
        return
    tcp(sp, 7100, s0 + 1, a.seq + 1, "A")
    time.sleep(0.3)
    t = now(); tcp(sp, 7100, s0 + 1, a.seq + 1, "FA")
    f = from_guest(7100, sp, lambda s: s.flags & 1, t)
    if f:
        tcp(sp, 7100, s0 + 2, f.seq + f.n + 1, "A")
    say("final %s" % ("closed" if f else "no fin"))

def syncache():
    announce()
    cached()
    th = threading.Thread(target=timing)
    th.start()
    cookie()
    th.join()
    final()

def time_wait():
    sp, s0, port = 42000, 5000000, 7101
    t = now(); tcp(sp, port, s0, 0, "S", opts=MSS1000 + [("Timestamp", (5000, 0))])
    a = synack(port, sp, t)
    if not a or "Timestamp" not in a.opts:
        say("tw no timestamped answer")
        return
    tcp(sp, port, s0 + 1, a.seq + 1, "A", opts=[("Timestamp", (5001, a.opts["Timestamp"][0]))])
    fin = from_guest(port, sp, lambda s: s.flags & 1, t, 20)
    if not fin:
        say("tw no fin")
        return
    fin_end, gts = fin.seq + fin.n + 1, fin.opts.get("Timestamp", (0, 0))[0]
    acked = lambda s: s.ack == (s0 + 2) & M and s.flags & 0x10
    t = now(); tcp(sp, port, s0 + 1, fin_end, "FA", opts=[("Timestamp", (5002, gts))])
    if not from_guest(port, sp, acked, t):
        say("tw fin unacknowledged")
        return
    time.sleep(1)
    t = now(); tcp(sp, port, s0 + 1, fin_end, "FA", opts=[("Timestamp", (5003, gts))])
    ack = from_guest(port, sp, acked, t)
    ts = ack.opts.get("Timestamp") if ack else None
    say("tw fin answer %s" % ("ts %d" % ts[1] if ts else "none"))
    time.sleep(0.5)
    s1 = s0 + 2 + 100000
    t = now(); tcp(sp, port, s1, 0, "S", opts=MSS1000 + [("Timestamp", (5004, 0))])
    a2 = synack(port, sp, t)
    say("tw reopen %s" % ("answered" if a2 else "unanswered"))
    if not a2:
        return
    t = now()
    tcp(sp, port, s1 + 1, a2.seq + 1, "A", opts=[("Timestamp", (5005, a2.opts["Timestamp"][0]))])
    d = from_guest(port, sp, lambda s: s.n == 5, t)
    say("tw again %s" % ("data" if d else "nothing"))
    tcp(sp, port, s1 + 1, a2.seq + 1, "R")

def keepalive():
    sp, s0, port = 43000, 6000000, 7102
    t = now(); tcp(sp, port, s0, 0, "S")
    a = synack(port, sp, t)
    if not a:
        say("ka no answer")
        return
    t = now(); tcp(sp, port, s0 + 1, a.seq + 1, "A")
    # The probes, then the drop's reset (the guest may finish its other
    # cases and end the run soon after: the line is said once it is seen).
    from_guest(port, sp, lambda s: s.flags & 4, t, 20)
    time.sleep(0.2)
    with lock:
        g = [s for s in segs if s.sport == port and s.dport == sp and s.t > t]
    probes = [s.t - t for s in g if not s.flags & 4 and s.n <= 1 and s.seq == a.seq]
    say("ka probes %d at %s resets %d" % (len(probes), " ".join("%.1f" % x for x in probes),
                                          sum(1 for s in g if s.flags & 4)))

def oob():
    # The handshake's ACK shuts the window; a reset ends it when the
    # guest is done.
    sp, s0, port = 43100, 6500000, 7103
    t = now(); tcp(sp, port, s0, 0, "S")
    a = synack(port, sp, t)
    if not a:
        say("oob no answer")
        return
    seg = TCP(sport=sp, dport=port, seq=s0 + 1, ack=(a.seq + 1) & M, flags="A", window=0)
    sendp(Ether(src=MAC, dst=GMAC) / IP(src=ME, dst=G) / seg, iface="tap0")
    time.sleep(8)
    tcp(sp, port, s0 + 1, a.seq + 1, "R")
    say("oob done")

def listed():
    sp, s0, port = 43300, 6800000, 7104
    t = now(); tcp(sp, port, s0, 0, "S")
    a = synack(port, sp, t)
    if not a:
        say("list no answer")
        return
    t = now(); tcp(sp, port, s0 + 1, a.seq + 1, "A")
    r = from_guest(port, sp, lambda s: s.flags & 4, t, 20)
    say("list drop %s" % ("reset" if r else "unseen"))

jobs = {"syncache": syncache, "time_wait": time_wait, "keepalive": keepalive, "oob": oob,
        "list": listed}
for line in sys.stdin:
    job = line.strip()
    if job == "quit":
        break
    if job in jobs:
        threading.Thread(target=jobs[job], daemon=True).start()
sn.stop()
""".replace("@GMAC@", rw.GUEST_MAC).replace("@SLOW@", "%.2f" % (patience(100) / 100))

JOBS = {"tcplisten: listening 7100": "syncache\n", "tcplisten: listening 7101": "time_wait\n",
        "tcplisten: listening 7102": "keepalive\n", "tcplisten: listening 7103": "oob\n",
        "tcplisten: listening 7104": "list\n"}


def image(rootimage, work):
    tw.peer_image(rootimage, work, "tcplisten")


def fields(pcap, flt, *names):
    out = subprocess.run(["tshark", "-r", pcap, "-Y", flt, "-T", "fields"] +
                         [a for n in names for a in ("-e", n)],
                         capture_output=True, text=True, check=False).stdout
    return [r.split("\t") for r in out.splitlines() if r.strip()]


def pcap_errors(pcap):
    errors = []
    # The SYN-ACKs' timestamps are the guest's ticks (1000 a second): the
    # resends are timed by the guest's own clock, which a loaded host slows
    # against the capture's.
    ticks = [int(r[0]) for r in fields(
        pcap, "tcp.srcport == 7100 && tcp.dstport == 41000 && tcp.flags.syn == 1 && "
        "tcp.flags.ack == 1", "tcp.options.timestamp.tsval") if r[0]]
    gaps = [round((t - ticks[0]) / 1000, 2) for t in ticks[1:]]
    print("| pcap: SYN-ACK resends after %s s of the guest's clock" % gaps)
    # Bounds for the resend timer's slack of a tick or two; the doubling
    # shows in the ratios too (fixed 3 s steps give 2 and 3, a fourfold
    # backoff 5 and 21).
    if (len(gaps) != 3 or any(abs(g - w) > 0.5 + w * 0.5 for g, w in zip(gaps, (3, 9, 21)))
            or not 2.3 < gaps[1] / gaps[0] < 4.2 or not 5.5 < gaps[2] / gaps[0] < 10):
        errors.append("SYN-ACKs not resent at 3, 9 and 21 s: %s" % gaps)
    for port, want in ((40000, 1000), (0x9000, 536)):
        lens = [int(r[0]) for r in fields(pcap, "tcp.srcport == 7100 && tcp.dstport == %d" % port,
                                          "tcp.len")]
        if max(lens or [0]) != want:
            errors.append("largest segment to %d is %d, not %d" % (port, max(lens or [0]), want))
    mss = {r[0] for r in fields(pcap, "tcp.srcport == 7100 && tcp.flags.syn == 1",
                                "tcp.options.mss_val")}
    print("| pcap: the SYN-ACKs offer MSS %s" % sorted(mss))
    ecr = [r[0] for r in fields(pcap, "tcp.srcport == 7101 && tcp.flags.ack == 1 && "
                                "tcp.len == 0 && tcp.flags.fin == 0", "tcp.options.timestamp.tsecr")]
    # The record keeps the last timestamp of the connection (the FIN's,
    # 5002): the first FIN's answer and the repeated one's echo it.
    if ecr.count("5002") < 2:
        errors.append("the repeated FIN's answer does not echo 5002 (echoes %s)" % ecr)
    ka = [float(r[0]) for r in fields(pcap, "tcp.srcport == 7102 && tcp.analysis.keep_alive",
                                      "frame.time_relative")]
    kgaps = [round(b - a, 2) for a, b in zip(ka, ka[1:])]
    print("| pcap: keepalive probes %d, %s s apart" % (len(ka), kgaps))
    # The probes carry no timestamp, so the capture's clock judges them: a
    # loaded host stretches the guest's ticks (a 1 s gap was seen at 2.2 s,
    # 5.6 s at load 80 on 15 cores), never shortens them. The upper bound
    # grows with the load as the guests' limits do; it still tells the
    # second-apart probes from the 75 s default.
    if len(ka) != 3 or any(not 0.7 < g < LONGEST_PROBE_GAP for g in kgaps):
        errors.append("keepalive probes on the wire: %d, gaps %s" % (len(ka), kgaps))
    return errors


def main():
    _, lines, results, pcap = tw.run_with_peer("tcp_listen_wire", "tcplst", PEER, image, JOBS,
                                               wait_for="peer up")
    text = "\n".join(lines)
    errors = tw.case_errors(text, ("tcplisten.syncache", "tcplisten.time_wait",
                                   "tcplisten.keepalive", "tcplisten.oob_limit",
                                   "tcplisten.connection_list"), passed=5)
    for want in ("dupsyn same", "cached mss 1000", "cookie mss 536", "cookie syn reset",
                 "timing late ack reset", "final closed", "tw fin answer ts 5002",
                 "tw reopen answered", "tw again data", "ka probes 3", "list drop reset"):
        if not any(r.startswith(want) for r in results):
            errors.append("peer: no %r" % want)
    if any(r.startswith("ka probes") and not r.endswith("resets 1") for r in results):
        errors.append("the keepalive drop sent no single reset")
    if os.path.exists(pcap):
        errors += pcap_errors(pcap)
    else:
        errors.append("no pcap")
    for l in lines:
        if l.startswith(("tcplisten", "FAIL", "panic")):
            print("| " + l)
    return tw.report("tcp_listen_wire", lines, results, errors,
                     "SYN cache, cookies, resets, TIME_WAIT, keepalive, urgent-send and connection-list rows checked")


if __name__ == "__main__":
    sys.exit(main())
