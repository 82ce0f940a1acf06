#!/usr/bin/env python3
"""Boots the test kernel with fxp0 wired through a tap to the host's Linux
stack in a namespace of its own (192.0.2.1/24; the two find each other by
ARP), every frame written by filter-dump. The kernel case udp_wire talks
UDP over sockets: its client against a Python echo server on 7777 (1,
1472, 1473 and 65507 bytes, a datagram whose checksum must go out as
0xffff, ECONNREFUSED from the host's closed port 7778, and the errors of the
unreachables of codes 13, 10 and 1 that the host's nft rules send for
ports 7779 to 7781); on
"udp-wire: server-ready" a Python client sends the same sizes to the
guest's echo server on port 7 and checks the answers, then learns
ECONNREFUSED on a connected socket from the guest's closed port 9; on
"udp-wire: crafted-ready" scapy sends the frames the guest counts.

Checked with tshark (UDP and IP checksum validation on): every datagram
from the guest has a good checksum, the 1473-byte one left in two
fragments, the zero-sum one carries 0xffff, the guest's only port
unreachables quote port 9 (none for port 0 or a broadcast), each the
header and 8 bytes of the datagram, with TTL 255 and don't-fragment.

  udp_wire.py --kernel K --work DIR
"""

import argparse
import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import arp_wire  # noqa: E402  (netns_up)
import inet_wire  # noqa: E402  (boot, sh)
from patience import patience  # noqa: E402  (boot limits that grow with the load)

SIZES = (1, 1472, 1473, 65507)
# Ports the host's filter refuses, with the unreachable it sends (codes
# 13, 10 and 1).
REJECTS = ((7779, "admin-prohibited"), (7780, "host-prohibited"), (7781, "host-unreachable"))
REJECT_CODES = {7779: "13", 7780: "10", 7781: "1"}

ECHO_SERVER = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
s.bind(("192.0.2.1", 7777))
print("listening", flush=True)
while True:
    data, peer = s.recvfrom(70000)
    s.sendto(data, peer)
"""

CLIENT = r"""
import socket, sys
sizes = [int(a) for a in sys.argv[1:]]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
s.bind(("192.0.2.1", 5555))
s.settimeout(10)
for n in sizes:
    body = bytes((i * 3 + n) & 0xff for i in range(n))
    s.sendto(body, ("192.0.2.2", 7))
    try:
        data, peer = s.recvfrom(70000)
        print("size %d %s" % (n, "ok" if data == body and peer == ("192.0.2.2", 7) else "bad"))
    except socket.timeout:
        print("size %d timeout" % n)
c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
c.settimeout(5)
c.connect(("192.0.2.2", 9))
c.send(b"anyone?")
try:
    c.recv(100)
    print("refused no")
except ConnectionRefusedError:
    print("refused yes")
except socket.timeout:
    print("refused timeout")
s.sendto(b"bye", ("192.0.2.2", 7))
"""


# Frames the guest must take apart (the kernel case counts the results):
# port 0; UDP length 100 in 120 bytes (kept, trimmed) and 140 (dropped);
# checksum 0 (kept) and a wrong one; broadcasts to a closed port and to a
# port two sockets share; to a port one socket holds on 0.0.0.0 and one
# on the guest's address; then the end mark.
SCAPY = r"""
import sys
from scapy.all import Ether, IP, UDP, Raw, raw, sendp
guest_mac = sys.argv[1]
def to_guest(udp, bcast=False):
    dst = "192.0.2.255" if bcast else "192.0.2.2"
    mac = "ff:ff:ff:ff:ff:ff" if bcast else guest_mac
    return Ether(dst=mac) / IP(src="192.0.2.1", dst=dst) / udp
good = UDP(sport=5000, dport=8002) / Raw(b"c" * 12)
wrong = UDP(raw(good))
wrong.chksum ^= 0x5555
frames = [
    to_guest(UDP(sport=5000, dport=0) / Raw(b"zero port")),
    to_guest(UDP(sport=5000, dport=8002, len=100, chksum=0) / Raw(b"t" * 112)),
    to_guest(UDP(sport=5000, dport=8002, len=140, chksum=0) / Raw(b"l" * 112)),
    to_guest(wrong),
    to_guest(UDP(sport=5000, dport=8002, chksum=0) / Raw(b"k" * 12)),
    to_guest(UDP(sport=5000, dport=8003) / Raw(b"closed"), bcast=True),
    to_guest(UDP(sport=5000, dport=8001) / Raw(b"shared"), bcast=True),
    to_guest(UDP(sport=5000, dport=8000) / Raw(b"bound")),
    to_guest(UDP(sport=5000, dport=8002) / Raw(b"end")),
]
sendp(frames, iface="tap0", verbose=0)
"""


def crafted(ns, results):
    x = ["ip", "netns", "exec", ns]
    r = inet_wire.sh(*x, "/usr/bin/python3", "-c", SCAPY, inet_wire.GUEST_MAC, check=False)
    results["scapy"] = r.returncode, r.stderr


def host_client(ns, results):
    x = ["ip", "netns", "exec", ns]
    r = inet_wire.sh(*x, "/usr/bin/python3", "-c", CLIENT, *map(str, SIZES), check=False)
    results["client"] = r.stdout.split("\n")
    results["client_err"] = r.stderr


def fields(pcap, flt, *names):
    """tshark's fields, with UDP checksum validation and reassembly on."""
    args = ["tshark", "-r", pcap, "-o", "ip.check_checksum:TRUE", "-o",
            "udp.check_checksum:TRUE", "-o", "ip.defragment:TRUE", "-Y", flt, "-T", "fields",
            "-E", "occurrence=f"]
    for n in names:
        args += ["-e", n]
    out = inet_wire.sh(*args, check=False)
    if out.returncode != 0:
        raise SystemExit("tshark: " + out.stderr.strip())
    return [l.split("\t") for l in out.stdout.splitlines() if l.strip()]


def check(pcap, results):
    errors = []
    f = fields
    out = results.get("client", [])
    for n in SIZES:
        if "size %d ok" % n not in out:
            errors.append("host client, size %d: %s" % (n, out))
    if "refused yes" not in out:
        errors.append("the host's connected socket saw no ECONNREFUSED: %s %s"
                      % (out, results.get("client_err", "")))
    dgrams = f(pcap, "ip.src==192.0.2.2 && udp && !icmp", "udp.length", "udp.checksum",
               "udp.checksum.status")
    # tshark reports the reassembled datagram on the last fragment.
    if not dgrams:
        errors.append("no UDP from the guest")
    bad = [d for d in dgrams if d[2] != "1"]
    if bad:
        errors.append("UDP checksums not good: %s" % bad)
    lens = sorted(int(d[0]) - 8 for d in dgrams)
    for n in SIZES:
        if lens.count(n) < 2:   # the client's and the server's
            errors.append("datagrams of %d bytes from the guest: %d" % (n, lens.count(n)))
    if not any(d[0] == "12" and d[1] == "0xffff" for d in dgrams):
        errors.append("no zero-sum datagram sent as 0xffff: %s" % [d for d in dgrams
                                                                  if d[0] == "12"])
    frags = f(pcap, "ip.src==192.0.2.2 && ip.dst==192.0.2.1 && ip.len==1500 && ip.flags.mf==1",
              "ip.id")
    if len(frags) < 2:
        errors.append("no fragmented datagrams from the guest: %s" % frags)
    # Only the host client's closed port: none for port 0 or a broadcast.
    unreach = [u for u in f(pcap, "icmp.type==3 && icmp.code==3", "ip.src", "udp.dstport",
                            "ip.len", "ip.ttl", "ip.flags.df")
               if u[0] == "192.0.2.2"]
    if sorted(set(u[1] for u in unreach)) != ["9"]:
        errors.append("the guest's port unreachables: %s" % unreach)
    # Each quotes the header and 8 bytes of the 35-byte datagram (outer
    # 20 + ICMP 8 + 28), with TTL 255 and don't-fragment.
    if any(u[2:] != ["56", "255", "1"] for u in unreach):
        errors.append("port unreachables not of 56 bytes, TTL 255, DF: %s" % unreach)
    if results.get("scapy", (1,))[0] != 0:
        errors.append("scapy failed: %s" % (results.get("scapy"),))
    theirs = f(pcap, "icmp.type==3 && icmp.code==3", "ip.src", "udp.dstport")
    if not any(u == ["192.0.2.1", "7778"] for u in theirs):
        errors.append("Linux's port unreachable for 7778: %s" % theirs)
    rejects = f(pcap, "icmp.type==3 && ip.src==192.0.2.1", "udp.dstport", "icmp.code")
    for port, code in REJECT_CODES.items():
        if [str(port), code] not in rejects:
            errors.append("Linux's unreachable of code %s for %d: %s" % (code, port, rejects))
    return errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=patience(200))
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    ns = "udpw%d" % os.getpid()
    pcap = os.path.join(a.work, "udp_wire.pcap")
    if os.path.exists(pcap):
        os.unlink(pcap)
    results = {}
    threads = []

    def start(fn):
        t = threading.Thread(target=fn, args=(ns, results))
        threads.append(t)
        t.start()

    arp_wire.netns_up(ns)
    # Linux's filter answers three ports with the unreachables of other
    # codes than the port's: the guest's sockets learn each one's error.
    x = ["ip", "netns", "exec", ns]
    inet_wire.sh(*x, "sysctl", "-w", "net.ipv4.icmp_ratelimit=0")
    inet_wire.sh(*x, "nft", "add table inet udpw")
    inet_wire.sh(*x, "nft", "add chain inet udpw in { type filter hook input priority 0 ; }")
    for port, kind in REJECTS:
        inet_wire.sh(*x, "nft", "add rule inet udpw in udp dport %d reject with icmp type %s"
                     % (port, kind))
    server = subprocess.Popen(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c",
                               ECHO_SERVER], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True)
    server.stdout.readline()
    try:
        lines = inet_wire.boot(a.kernel, ns, pcap, a.timeout,
                               "ktest.select=udp_wire ktest.udpwire=1",
                               on_ready={"udp-wire: server-ready": lambda: start(host_client),
                                         "udp-wire: crafted-ready": lambda: start(crafted)})
        for t in threads:
            t.join(60)
    finally:
        server.kill()
        server.wait()
        inet_wire.sh("ip", "netns", "del", ns, check=False)
    with open(os.path.join(a.work, "udp_wire.console"), "w") as fh:
        fh.write("\n".join(lines) + "\n")
    for l in lines:
        if l.startswith(("udp-wire", "ok ", "FAIL", "  ")):
            print("| " + l)
    errors = []
    if "ok udp_wire" not in "\n".join(lines):
        errors.append("the kernel case did not pass")
    if os.path.exists(pcap):
        errors += check(pcap, results)
    else:
        errors.append("no pcap written")
    for e in errors:
        print("udp_wire: FAIL " + e)
    if not errors:
        print("udp_wire: ok")
    sys.exit(1 if errors else 0)


if __name__ == "__main__":
    main()
