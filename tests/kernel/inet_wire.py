#!/usr/bin/env python3
"""Boots the test kernel with fxp0 wired through a tap to the host's Linux
stack in a namespace of its own (192.0.2.1/24, a permanent neighbour
entry for the guest's 192.0.2.2: the guest answers no ARP yet), every
frame written by filter-dump. The kernel case inet_wire_echo sends ICMP
echo requests with ip_output and counts the replies it gets back.

Checked on the wire with tshark: the requests' IP and ICMP checksums, the
type of service 184 of the DSCP-marked one, the 4,000-byte request's
fragments (payloads 1480, 1480, 1020 at offsets 0, 185, 370 in 8-byte
units) and Linux's reply to it, the requests to 192.0.2.255 and 224.0.0.1
framed for ff:ff:ff:ff:ff:ff and 01:00:5e:00:00:01 and answered (Linux
answers broadcast pings here), a VLAN unit's request tagged 100 and the
tagged reply a responder on the tap sends (the host has no VLAN devices),
and the case's ok line.

A second boot, with fxp1 on a tap moved into a second namespace B
(198.51.100.1/24), runs inet_wire_forward: A pings B through the guest
(echo requests that may be fragmented, 56 and 4,000 bytes, fxp1's family
MTU 576) and with TTL 1.
Checked: TTL 63 and valid checksums on the far wire, the 576-byte
fragments of each of A's fragments, B's replies back on A's wire, both
pings answered, and nothing of the TTL-1 ping beyond the guest. A third
ping carries a record-route option: the guest fills the next slot with
one of its addresses on the way out (after A's, pointer 12) and on the
way back (after B's), with valid header checksums.

Then ICMP (inet-icmp): pings of networks the guest rejects get host
unreachable, administratively prohibited and (with TTL 1) time exceeded;
A's TTL-1 ping gets time exceeded, a don't-fragment
1,000-byte ping to B fragmentation needed with MTU 576, a ping to
203.0.113.0/24 (whose gateway in the guest is A itself) a host redirect
naming 192.0.2.1 while the packet is still forwarded; A's pings of the
guest (56 and 4,000 bytes, and a request cut by hand into fragments sent
out of order, repeated and overlapping) are answered whole; 17 fragments
apart and a datagram over 65535 bytes are given up. Checked with
tshark: TTL 255 and DF on the errors, TTL 1 on the redirect, valid
checksums.

  inet_wire.py --kernel K --work DIR
"""

import argparse
import os
import select
import subprocess
import sys
import time
from patience import patience  # noqa: E402  (boot limits that grow with the load)

QEMU = "qemu-system-i386"
HOST_MAC = "02:00:00:00:aa:01"
GUEST_MAC = "52:54:00:12:34:60"
GUEST_MAC1 = "52:54:00:12:34:61"
HOST_B_MAC = "02:00:00:00:bb:01"


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


def netns_up(ns):
    sh("ip", "netns", "add", ns)
    x = ["ip", "netns", "exec", ns]
    sh(*x, "ip", "tuntap", "add", "dev", "tap0", "mode", "tap")
    sh(*x, "ip", "link", "set", "lo", "up")
    sh(*x, "ip", "link", "set", "tap0", "address", HOST_MAC)
    sh(*x, "sysctl", "-w", "net.ipv6.conf.tap0.disable_ipv6=1")
    sh(*x, "sysctl", "-w", "net.ipv4.icmp_echo_ignore_broadcasts=0")
    sh(*x, "ip", "link", "set", "tap0", "up")
    sh(*x, "ip", "addr", "add", "192.0.2.1/24", "dev", "tap0")
    sh(*x, "ip", "neigh", "add", "192.0.2.2", "lladdr", GUEST_MAC, "dev", "tap0",
       "nud", "permanent")


def boot(kernel, ns, pcap, timeout, append="ktest.select=inet_wire_echo ktest.inetwire=1",
         pcap1=None, on_ready=None):
    cmd = ["ip", "netns", "exec", ns, QEMU, "-M", "pc", "-m", "128", "-display", "none",
           "-serial", "stdio", "-monitor", "none", "-no-reboot", "-nodefaults",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", kernel, "-append", append,
           "-netdev", "tap,id=n0,ifname=tap0,script=no,downscript=no",
           "-device", "i82557b,netdev=n0,mac=%s" % GUEST_MAC,
           "-object", "filter-dump,id=f0,netdev=n0,file=%s" % pcap]
    if pcap1 is not None:
        cmd += ["-netdev", "tap,id=n1,ifname=tap1,script=no,downscript=no",
                "-device", "i82557b,netdev=n1,mac=%s" % GUEST_MAC1,
                "-object", "filter-dump,id=f1,netdev=n1,file=%s" % pcap1]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
    hooks = on_ready if isinstance(on_ready, dict) else \
        ({"inet-fwd: ready": on_ready} if on_ready is not None else {})
    lines, buf, deadline = [], b"", time.monotonic() + timeout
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
                lines.append(text)
                if "passed," in text and "failed," in text:
                    deadline = time.monotonic() + 3
                for prefix in list(hooks):
                    if text.startswith(prefix):
                        hooks.pop(prefix)()
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    return lines


def fields(pcap, flt, *names, first=False):
    args = ["tshark", "-r", pcap, "-o", "ip.check_checksum:TRUE", "-o",
            "ip.defragment:TRUE", "-Y", flt, "-T", "fields"]
    if first:   # the outer header's field, not the quoted packet's
        args += ["-E", "occurrence=f"]
    for n in names:
        args += ["-e", n]
    out = sh(*args, check=False)
    if out.returncode != 0:
        raise SystemExit("tshark: " + out.stderr.strip())
    return [l.split("\t") for l in out.stdout.splitlines() if l.strip()]


def check_wire(pcap):
    errors = []
    req = "ip.src==192.0.2.2 && icmp.type==8"
    reqs = fields(pcap, req, "icmp.seq", "ip.checksum.status", "icmp.checksum.status",
                  "ip.dsfield", "ip.ttl")
    seqs = sorted(int(r[0]) for r in reqs)
    if seqs != [1, 2, 3, 5, 6]:
        errors.append("echo requests on the wire: %s" % seqs)
    # The broadcast and the all-hosts request, framed for their groups.
    groups = fields(pcap, req + " && (icmp.seq==5 || icmp.seq==6)", "icmp.seq", "eth.dst",
                    "ip.dst", "eth.src")
    want_groups = [["5", "ff:ff:ff:ff:ff:ff", "192.0.2.255", GUEST_MAC],
                   ["6", "01:00:5e:00:00:01", "224.0.0.1", GUEST_MAC]]
    if sorted(groups) != want_groups:
        errors.append("group requests %s, want %s" % (groups, want_groups))
    for seq, ipst, icst, ds, ttl in reqs:
        if ipst != "1" or icst != "1":
            errors.append("request %s: checksum status ip %s icmp %s" % (seq, ipst, icst))
        want = "0xb8" if seq == "2" else "0x00"
        if ds != want:
            errors.append("request %s: type of service %s, want %s" % (seq, ds, want))
        if ttl != "64":
            errors.append("request %s: ttl %s" % (seq, ttl))
    frags = fields(pcap, "ip.src==192.0.2.2 && (ip.flags.mf==1 || ip.frag_offset>0)",
                   "ip.len", "ip.frag_offset", "ip.flags.mf", "ip.checksum.status")
    got = [(int(f[0]), int(f[1]), f[2]) for f in frags]
    want = [(1500, 0, "1"), (1500, 185, "1"), (1040, 370, "0")]
    if got != want:
        errors.append("fragments %s, want %s" % (got, want))
    if any(f[3] != "1" for f in frags):
        errors.append("a fragment's header checksum is bad")
    replies = fields(pcap, "ip.src==192.0.2.1 && icmp.type==0", "icmp.seq")
    if sorted(int(r[0]) for r in replies) != [1, 2, 3, 5, 6]:
        errors.append("Linux's replies: %s" % replies)
    # The VLAN unit's request, tagged 100 behind the neighbour's and the
    # guest's MACs, and the responder's tagged reply.
    tagged = fields(pcap, "vlan && icmp", "vlan.id", "vlan.etype", "ip.src", "icmp.type",
                    "icmp.seq", "eth.src", "eth.dst")
    want_tagged = [["100", "0x0800", "203.0.113.2", "8", "8", GUEST_MAC, HOST_MAC],
                   ["100", "0x0800", "203.0.113.1", "0", "8", HOST_MAC, GUEST_MAC]]
    if tagged != want_tagged:
        errors.append("tagged frames %s, want %s" % (tagged, want_tagged))
    bad = fields(pcap, "_ws.malformed || ip.checksum.status==0", "frame.number")
    if bad:
        errors.append("malformed or bad-checksum frames: %s" % bad)
    return errors


# What every script run in a namespace below begins with.
PRELUDE = r"""
import os, select, socket, struct, sys, time
def cksum(b):
    if len(b) % 2:
        b += b"\0"
    t = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while t >> 16:
        t = (t & 0xffff) + (t >> 16)
    return ~t & 0xffff
"""


# Sends one echo request (TTL, size, don't-fragment as asked) and prints
# the first ICMP message about it: "type code word" where word is the
# second 32-bit word of the ICMP header (gateway, MTU); "none" on silence.
PROBER = PRELUDE + r"""
dst, size, ttl, df = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "df"
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, ttl)
if sys.argv[5:] == ["rr"]:   # record route with nine slots
    s.setsockopt(socket.IPPROTO_IP, socket.IP_OPTIONS, bytes([7, 39, 4]) + bytes(37))
s.setsockopt(socket.IPPROTO_IP, 10, 2 if df else 0)   # IP_MTU_DISCOVER: DO or DONT
ident, body = (os.getpid() + size) & 0xffff, bytes(i & 0xff for i in range(size))
h = struct.pack("!BBHHH", 8, 0, 0, ident, 7)
s.sendto(struct.pack("!BBHHH", 8, 0, cksum(h + body), ident, 7) + body, (dst, 0))
end = time.monotonic() + 5
while time.monotonic() < end:
    if not select.select([s], [], [], 0.5)[0]:
        continue
    p = s.recv(70000)
    hl = (p[0] & 15) * 4
    t, c = p[hl], p[hl + 1]
    if t == 0 and struct.unpack("!H", p[hl + 4:hl + 6])[0] == ident:
        print("0 0 %s" % ("ok" if p[hl + 8:] == body else "bad"))
        sys.exit(0)
    if t in (3, 5, 11) and len(p) >= hl + 36:
        q = p[hl + 8:]
        qhl = (q[0] & 15) * 4
        if struct.unpack("!H", q[qhl + 4:qhl + 6])[0] == ident:
            print("%d %d %s" % (t, c, p[hl + 4:hl + 8].hex()))
            sys.exit(0)
print("none")
"""

# An echo request to the guest cut by hand into fragments sent out of
# order, one repeated and one overlapping two others; exit 0 once the
# reply with the whole body came back.
FRAGGER = PRELUDE + r"""
dst = sys.argv[1]
ident, body = 0x5151, bytes((i * 7) & 0xff for i in range(2992))
h = struct.pack("!BBHHH", 8, 0, 0, ident, 9)
icmp = struct.pack("!BBHHH", 8, 0, cksum(h + body), ident, 9) + body   # 3000 bytes
r = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
w = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
src, d = socket.inet_aton("192.0.2.1"), socket.inet_aton(dst)
def frag(off, length):
    mf = off + length < len(icmp)
    data = icmp[off:off + length]
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(data), 0x7777,
                      (0x2000 if mf else 0) | off // 8, 64, 1, 0, src, d)
    hdr = hdr[:10] + struct.pack("!H", cksum(hdr)) + hdr[12:]
    w.sendto(hdr + data, (dst, 0))
for off, length in [(2400, 600), (800, 800), (800, 800), (1200, 1400), (0, 1000)]:
    frag(off, length)
    time.sleep(0.05)
end = time.monotonic() + 5
while time.monotonic() < end:
    if not select.select([r], [], [], 0.5)[0]:
        continue
    p = r.recv(70000)
    hl = (p[0] & 15) * 4
    if p[hl] == 0 and struct.unpack("!H", p[hl + 4:hl + 6])[0] == ident:
        sys.exit(0 if p[hl + 8:] == body else 2)
sys.exit(1)
"""


# 600 echo requests to the guest as fast as the socket takes them; prints
# how many were answered within 3 s of the last.
FLOODER = PRELUDE + r"""
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
ident, n = 0x6262, 600
for seq in range(n):
    if seq % 20 == 19:
        time.sleep(0.002)   # fewer frames lost at the guest's receive ring
    h = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + bytes(8)
    s.sendto(struct.pack("!BBHHH", 8, 0, cksum(h), ident, seq) + bytes(8), (sys.argv[1], 0))
got, end = set(), time.monotonic() + 3
while time.monotonic() < end:
    if not select.select([s], [], [], 0.2)[0]:
        continue
    p = s.recv(2000)
    hl = (p[0] & 15) * 4
    if p[hl] == 0 and struct.unpack("!H", p[hl + 4:hl + 6])[0] == ident:
        got.add(struct.unpack("!H", p[hl + 6:hl + 8])[0])
        end = time.monotonic() + 3
print(len(got))
"""


def bucket_ready(ns, results):
    out = sh("ip", "netns", "exec", ns, "/usr/bin/python3", "-c", FLOODER, "192.0.2.2",
             check=False).stdout.strip()
    results["flood"] = int(out) if out.isdigit() else -1


# Fragments the guest must give up on: 17 runs apart (id 0x7778, over the
# run limit of 16) and a datagram that would be longer than 65535 bytes
# (id 0x7779).
FRAGSET = PRELUDE + r"""
dst = sys.argv[1]
w = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
src, d = socket.inet_aton("192.0.2.1"), socket.inet_aton(dst)
def frag(ident, off, data, mf):
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(data), ident,
                      (0x2000 if mf else 0) | off // 8, 64, 17, 0, src, d)
    w.sendto(hdr + data, (dst, 0))
for i in range(17):
    frag(0x7778, (33 - 2 * i) * 8, bytes(8), True)
for off in range(0, 65528, 1480):
    frag(0x7779, off, bytes(min(1480, 65528 - off)), True)
frag(0x7779, 65528, bytes(16), False)
"""


def icmp_ready(ns, results):
    x = ["ip", "netns", "exec", ns]
    sh(*x, "ip", "route", "add", "203.0.113.0/24", "via", "192.0.2.2")
    sh(*x, "ip", "route", "add", "203.0.114.0/23", "via", "192.0.2.2")
    probe = x + ["/usr/bin/python3", "-c", PROBER]
    results["reject"] = sh(*probe, "203.0.114.5", "56", "64", "dont", check=False).stdout.strip()
    results["reject_ttl1"] = sh(*probe, "203.0.114.5", "56", "1", "dont",
                                check=False).stdout.strip()
    results["prohibit"] = sh(*probe, "203.0.115.5", "56", "64", "dont",
                             check=False).stdout.strip()
    results["ttl1"] = sh(*probe, "198.51.100.1", "56", "1", "dont", check=False).stdout.strip()
    results["df"] = sh(*probe, "198.51.100.1", "1000", "64", "df", check=False).stdout.strip()
    results["redirect"] = sh(*probe, "203.0.113.5", "56", "64", "dont",
                             check=False).stdout.strip()
    for size in (56, 4000):
        results["echo%d" % size] = sh(*probe, "192.0.2.2", str(size), "64", "dont",
                                      check=False).stdout.strip()
    sh(*x, "/usr/bin/python3", "-c", FRAGSET, "192.0.2.2", check=False)
    results["frags"] = sh(*x, "/usr/bin/python3", "-c", FRAGGER, "192.0.2.2",
                          check=False).returncode


def check_icmp(pcap0, results):
    errors = []
    want = {"reject": "3 1 00000000", "reject_ttl1": "11 0 00000000",
            "prohibit": "3 13 00000000",
            "ttl1": "11 0 00000000", "df": "3 4 00000240", "redirect": "5 1 c0000201",
            "echo56": "0 0 ok", "echo4000": "0 0 ok"}
    for k, v in want.items():
        if results.get(k) != v:
            errors.append("%s: got %r, want %r" % (k, results.get(k), v))
    # 20 a second after a depth of 100: never all 600 of the flood.
    if not 100 <= results.get("flood", -1) < 400:
        errors.append("flood replies: %s" % results.get("flood"))
    if results.get("frags") != 0:
        errors.append("the hand-cut fragments were not answered (%s)" % results.get("frags"))
    sent = fields(pcap0, "ip.src==192.0.2.2 && icmp", "icmp.type", "icmp.code",
                  "ip.ttl", "ip.flags.df", "icmp.checksum.status", "ip.checksum.status",
                  first=True)
    types = sorted((int(f[0]), int(f[1])) for f in sent)
    # Three time-exceeded: the forwarding case's TTL-1 ping, this one and
    # the TTL-1 ping of a rejected network; the two rejects; and the three
    # parameter problems of the kernel's table of refusals.
    if [t for t in types if t[0] != 0] != [(3, 1), (3, 4), (3, 13), (5, 1), (11, 0), (11, 0),
                                           (11, 0), (12, 0), (12, 0), (12, 0)]:
        errors.append("ICMP errors from the guest: %s" % types)
    for t, c, ttl, df, ick, ipck in sent:
        if t in ("3", "11", "12") and (ttl != "255" or df != "1"):
            errors.append("error %s/%s: ttl %s df %s" % (t, c, ttl, df))
        if t == "5" and ttl != "1":
            errors.append("redirect ttl %s" % ttl)
        if ipck != "1" or (ick != "1" and ick != ""):
            errors.append("type %s: checksum status ip %s icmp %s" % (t, ipck, ick))
    mtu = fields(pcap0, "ip.src==192.0.2.2 && icmp.type==3 && icmp.code==4", "icmp.mtu",
                 first=True)
    if [m[0] for m in mtu] != ["576"]:
        errors.append("fragmentation needed MTU: %s" % mtu)
    gw = fields(pcap0, "ip.src==192.0.2.2 && icmp.type==5", "icmp.redir_gw", first=True)
    if [g[0] for g in gw] != ["192.0.2.1"]:
        errors.append("redirect gateway: %s" % gw)
    onward = fields(pcap0, "ip.src==192.0.2.1 && ip.dst==203.0.113.5 && ip.ttl==63",
                    "frame.number")
    if len(onward) != 1:
        errors.append("the redirected packet was not forwarded once: %s" % onward)
    # The hand-cut fragments overlap or overflow on purpose (ip.id 0x7777-9).
    bad = fields(pcap0, "(_ws.malformed || ip.checksum.status==0 || icmp.checksum.status==0)"
                 " && !(ip.id>=0x7777 && ip.id<=0x7779)", "frame.number")
    if bad:
        errors.append("malformed or bad-checksum frames on A's wire: %s" % bad)
    return errors


def forward_setup(ns, nsb):
    """tap1 is made in A for QEMU to open, then moved into B."""
    x = ["ip", "netns", "exec", ns]
    sh("ip", "netns", "add", nsb)
    sh(*x, "ip", "tuntap", "add", "dev", "tap1", "mode", "tap")
    sh(*x, "ip", "link", "set", "tap1", "address", HOST_B_MAC)
    sh(*x, "ip", "route", "add", "198.51.100.0/24", "via", "192.0.2.2")


def forward_ready(ns, nsb, results):
    x, y = ["ip", "netns", "exec", ns], ["ip", "netns", "exec", nsb]
    sh(*x, "ip", "link", "set", "tap1", "netns", nsb)
    sh(*y, "ip", "link", "set", "lo", "up")
    sh(*y, "sysctl", "-w", "net.ipv6.conf.tap1.disable_ipv6=1")
    sh(*y, "ip", "link", "set", "tap1", "up")
    sh(*y, "ip", "addr", "add", "198.51.100.1/24", "dev", "tap1")
    sh(*y, "ip", "route", "add", "192.0.2.0/24", "via", "198.51.100.2")
    sh(*y, "ip", "neigh", "add", "198.51.100.2", "lladdr", GUEST_MAC1, "dev", "tap1",
       "nud", "permanent")
    ping = x + ["/usr/bin/python3", "-c", PROBER, "198.51.100.1"]
    def answered(size, ttl, *opts):
        return 0 if sh(*ping, str(size), str(ttl), "dont", *opts,
                       check=False).stdout.strip() == "0 0 ok" else 1
    results["ttl1"] = answered(56, 1)
    for size in (56, 4000):
        results[size] = answered(size, 64)
    results["rr"] = answered(56, 64, "rr")


def check_forward(pcap0, pcap1, results):
    errors = []
    if results.get("ttl1") == 0:
        errors.append("the TTL-1 ping was answered")
    for size in (56, 4000):
        if results.get(size) != 0:
            errors.append("the %d-byte ping went unanswered" % size)
    far = fields(pcap1, "ip.src==192.0.2.1 && ip.dst==198.51.100.1", "ip.ttl", "ip.len",
                 "ip.frag_offset", "ip.flags.mf", "ip.checksum.status")
    if any(f[0] != "63" or f[4] != "1" for f in far):
        errors.append("far wire TTL or checksum: %s" % far)
    frags = [(int(f[1]), int(f[2]), f[3]) for f in far if f[3] == "1" or f[2] != "0"]
    want = [(572, 0, "1"), (572, 69, "1"), (396, 138, "1"),
            (572, 185, "1"), (572, 254, "1"), (396, 323, "1"),
            (572, 370, "1"), (516, 439, "0")]
    if frags != want:
        errors.append("far wire fragments %s, want %s" % (frags, want))
    reqs = fields(pcap1, "ip.src==192.0.2.1 && icmp.type==8", "data.len")
    if len(reqs) != 3:
        errors.append("echo requests past the guest: %s (the TTL-1 one must stay)" % reqs)
    back = fields(pcap0, "ip.src==198.51.100.1 && icmp.type==0", "ip.ttl", "data.len")
    if sorted(b[1] for b in back) != ["4000", "56", "56"] or any(b[0] != "63" for b in back):
        errors.append("replies on A's wire: %s" % back)
    errors += check_record_route(pcap0, pcap1, results)
    bad = fields(pcap1, "_ws.malformed || ip.checksum.status==0", "frame.number")
    if bad:
        errors.append("malformed or bad-checksum frames on the far wire: %s" % bad)
    return errors


GUEST_ADDRS = ("192.0.2.2", "198.51.100.2")


def check_record_route(pcap0, pcap1, results):
    """The guest writes one of its addresses into the next free slot of a
    record-route option, on the way out (after A's own) and on the way
    back (after B's)."""
    errors = []
    if results.get("rr") != 0:
        errors.append("the record-route ping went unanswered")
    out = fields(pcap1, "ip.src==192.0.2.1 && icmp.type==8 && ip.opt.type.number==7",
                 "ip.rec_rt", "ip.opt.ptr", "ip.checksum.status")
    slots = out[0][0].split(",") if len(out) == 1 else []
    if slots[:1] != ["192.0.2.1"] or len(slots) != 2 or slots[1] not in GUEST_ADDRS \
            or out[0][1] != "12" or out[0][2] != "1":
        errors.append("record route past the guest: %s" % out)
    back = fields(pcap0, "ip.src==198.51.100.1 && icmp.type==0 && ip.opt.type.number==7",
                  "ip.rec_rt", "ip.checksum.status")
    slots = back[0][0].split(",") if len(back) == 1 else []
    if len(slots) < 4 or slots[1] not in GUEST_ADDRS or "198.51.100.1" not in slots[2:-1] \
            or slots[-1] not in GUEST_ADDRS or back[0][1] != "1":
        errors.append("record route of the reply: %s" % back)
    return errors


def run_forward(kernel, work, timeout):
    ns, nsb = "inetf%d" % os.getpid(), "inetb%d" % os.getpid()
    pcap0, pcap1 = (os.path.join(work, "inet_fwd%d.pcap" % i) for i in (0, 1))
    for p in (pcap0, pcap1):
        if os.path.exists(p):
            os.unlink(p)
    results, icmp_results = {}, {}
    try:
        netns_up(ns)
        forward_setup(ns, nsb)
        lines = boot(kernel, ns, pcap0, timeout,
                     "ktest.select=inet_wire_forward ktest.inetfwd=1", pcap1,
                     {"inet-fwd: ready": lambda: forward_ready(ns, nsb, results),
                      "inet-icmp: ready": lambda: icmp_ready(ns, icmp_results),
                      "inet-bucket: ready": lambda: bucket_ready(ns, icmp_results)})
    finally:
        sh("ip", "netns", "del", ns, check=False)
        sh("ip", "netns", "del", nsb, check=False)
    with open(os.path.join(work, "inet_fwd.console"), "w") as f:
        f.write("\n".join(lines) + "\n")
    for l in lines:
        if l.startswith(("inet-fwd", "inet-icmp", "inet-bucket", "ok ", "FAIL", "  ")):
            print("| " + l)
    errors = []
    if "ok inet_wire_forward" not in "\n".join(lines):
        errors.append("the forwarding case did not pass")
    if os.path.exists(pcap0) and os.path.exists(pcap1):
        errors += check_forward(pcap0, pcap1, results)
        errors += check_icmp(pcap0, icmp_results)
    else:
        errors.append("no pcap written")
    return errors


# The host's kernel here has no VLAN devices: this answers the guest's
# tagged echo requests to 203.0.113.1 on tap0 itself, tagged the same.
RESPONDER = PRELUDE + r"""
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
s.bind(("tap0", 0))
end = time.monotonic() + float(sys.argv[1])
while time.monotonic() < end:
    if not select.select([s], [], [], 0.5)[0]:
        continue
    f, addr = s.recvfrom(70000)
    if addr[2] == socket.PACKET_OUTGOING or len(f) < 14 + 28:
        continue
    # Linux takes the tag out of what a packet socket reads (the pcap shows
    # it was there); the reply carries tag 100 itself.
    if f[12:14] == b"\x81\x00":
        f = f[:12] + f[16:]
    if f[12:14] != b"\x08\x00":
        continue
    ip = bytearray(f[14:])
    hl = (ip[0] & 15) * 4
    if ip[9] != 1 or ip[hl] != 8 or ip[16:20] != socket.inet_aton("203.0.113.1"):
        continue
    ip = ip[:struct.unpack("!H", ip[2:4])[0]]
    ip[12:16], ip[16:20] = ip[16:20], ip[12:16]
    ip[8] = 64
    ip[10:12] = b"\0\0"
    ip[10:12] = struct.pack("!H", cksum(bytes(ip[:hl])))
    ip[hl] = 0
    ip[hl + 2:hl + 4] = b"\0\0"
    ip[hl + 2:hl + 4] = struct.pack("!H", cksum(bytes(ip[hl:])))
    s.send(f[6:12] + f[0:6] + b"\x81\x00\x00\x64\x08\x00" + bytes(ip))
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=patience(120))
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    ns = "inetw%d" % os.getpid()
    pcap = os.path.join(a.work, "inet_wire.pcap")
    if os.path.exists(pcap):
        os.unlink(pcap)
    netns_up(ns)
    responder = None
    try:
        responder = subprocess.Popen(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c",
                                      RESPONDER, str(a.timeout)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        lines = boot(a.kernel, ns, pcap, a.timeout)
    finally:
        if responder is not None:
            responder.kill()
            responder.wait()
        sh("ip", "netns", "del", ns, check=False)
    with open(os.path.join(a.work, "inet_wire.console"), "w") as f:
        f.write("\n".join(lines) + "\n")
    for l in lines:
        if l.startswith(("inet-wire", "ok ", "FAIL", "  ")):
            print("| " + l)
    errors = []
    if "ok inet_wire_echo" not in "\n".join(lines):
        errors.append("the kernel case did not pass")
    if os.path.exists(pcap):
        errors += check_wire(pcap)
    else:
        errors.append("no pcap written")
    errors += run_forward(a.kernel, a.work, a.timeout)
    for e in errors:
        print("inet_wire: FAIL " + e)
    if not errors:
        print("inet_wire: ok")
    sys.exit(1 if errors else 0)


if __name__ == "__main__":
    main()
