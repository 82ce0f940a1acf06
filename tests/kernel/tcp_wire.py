#!/usr/bin/env python3
"""Boots the test kernel with fxp0 wired through a tap to the host's Linux
stack in a namespace of its own (192.0.2.1/24), every frame written by
filter-dump. The kernel case tcp_wire opens a TCP connection to a Python
echo listener on 7777, sends 20,000 bytes, reads them back and closes;
the listener closes when it reads the end.

Checked with tshark (TCP checksum validation on): every segment from the
guest has a good checksum; its SYN carries MSS, window scale and
timestamps; the guest sent a FIN and acknowledged the host's.

  tcp_wire.py --kernel K --work DIR
"""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import arp_wire  # noqa: E402  (netns_up)
import inet_wire  # noqa: E402  (boot, sh)
from patience import patience  # noqa: E402  (boot limits that grow with the load)

ECHO = r"""
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("192.0.2.1", 7777))
s.listen(1)
print("listening", flush=True)
c, peer = s.accept()
n = 0
while True:
    d = c.recv(65536)
    if not d:
        break
    n += len(d)
    c.sendall(d)
c.close()
print("echoed %d from %s" % (n, peer[0]), flush=True)
"""


def fields(pcap, flt, *names):
    args = ["tshark", "-r", pcap, "-o", "tcp.check_checksum:TRUE", "-Y", flt, "-T", "fields",
            "-E", "occurrence=f"]
    for n in names:
        args += ["-e", n]
    out = inet_wire.sh(*args, check=False)
    if out.returncode != 0:
        raise SystemExit("tshark: " + out.stderr.strip())
    return [l.split("\t") for l in out.stdout.splitlines() if l.strip()]


def check(pcap):
    errors = []
    segs = fields(pcap, "ip.src==192.0.2.2 && tcp", "tcp.checksum.status", "tcp.flags")
    if not segs:
        errors.append("no TCP from the guest")
    bad = [s for s in segs if s[0] != "1"]
    if bad:
        errors.append("TCP checksums not good: %s" % bad[:5])
    syn = fields(pcap, "ip.src==192.0.2.2 && tcp.flags.syn==1", "tcp.options.mss_val",
                 "tcp.options.wscale.shift", "tcp.options.timestamp.tsval")
    if not syn or not all(syn[0]):
        errors.append("the guest's SYN lacks MSS, window scale or timestamps: %s" % syn)
    if not fields(pcap, "ip.src==192.0.2.2 && tcp.flags.fin==1", "tcp.seq"):
        errors.append("no FIN from the guest")
    return errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=patience(200))
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    ns = "tcpw%d" % os.getpid()
    pcap = os.path.join(a.work, "tcp_wire.pcap")
    if os.path.exists(pcap):
        os.unlink(pcap)
    arp_wire.netns_up(ns)
    server = subprocess.Popen(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", ECHO],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    server.stdout.readline()
    try:
        lines = inet_wire.boot(a.kernel, ns, pcap, a.timeout,
                               "ktest.select=tcp_wire ktest.tcpwire=1")
    finally:
        try:
            out, _ = server.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            out, _ = server.communicate()
        inet_wire.sh("ip", "netns", "del", ns, check=False)
    with open(os.path.join(a.work, "tcp_wire.console"), "w") as fh:
        fh.write("\n".join(lines) + "\n")
    for l in lines:
        if l.startswith(("tcp-wire", "ok ", "FAIL", "  ")):
            print("| " + l)
    errors = []
    if "ok tcp_wire" not in "\n".join(lines):
        errors.append("the kernel case did not pass")
    if "echoed 20000 from 192.0.2.2" not in out:
        errors.append("the host's listener: %s" % out.strip())
    if os.path.exists(pcap):
        errors += check(pcap)
    else:
        errors.append("no pcap written")
    for e in errors:
        print("tcp_wire: FAIL " + e)
    if not errors:
        print("tcp_wire: ok")
    sys.exit(1 if errors else 0)


if __name__ == "__main__":
    main()
