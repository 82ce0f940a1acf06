#!/usr/bin/env python3
"""Boots the test kernel with fxp0 wired through a tap to the host's Linux
stack in a namespace of its own (192.0.2.1/24, a permanent neighbour
entry for the guest's 192.0.2.2: the guest answers no ARP yet), every
frame written by filter-dump. The kernel case inet_wire_echo sends ICMP
echo requests with ip_output and counts the replies it gets back.

Checked on the wire with tshark: the requests' IP and ICMP checksums, the
type of service 184 of the DSCP-marked one, the 4,000-byte request's
fragments (payloads 1480, 1480, 1020 at offsets 0, 185, 370 in 8-byte units) and
Linux's reply to it, and the case's ok line.

  inet_wire.py --kernel K --work DIR
"""

import argparse
import os
import select
import subprocess
import sys
import time

QEMU = "qemu-system-i386"
HOST_MAC = "02:00:00:00:aa:01"
GUEST_MAC = "52:54:00:12:34:60"


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


def netns_up(ns):
    sh("ip", "netns", "add", ns)
    x = ["ip", "netns", "exec", ns]
    sh(*x, "ip", "tuntap", "add", "dev", "tap0", "mode", "tap")
    sh(*x, "ip", "link", "set", "lo", "up")
    sh(*x, "ip", "link", "set", "tap0", "address", HOST_MAC)
    sh(*x, "sysctl", "-w", "net.ipv6.conf.tap0.disable_ipv6=1")
    sh(*x, "ip", "link", "set", "tap0", "up")
    sh(*x, "ip", "addr", "add", "192.0.2.1/24", "dev", "tap0")
    sh(*x, "ip", "neigh", "add", "192.0.2.2", "lladdr", GUEST_MAC, "dev", "tap0",
       "nud", "permanent")


def boot(kernel, ns, pcap, timeout):
    cmd = ["ip", "netns", "exec", ns, QEMU, "-M", "pc", "-m", "128", "-display", "none",
           "-serial", "stdio", "-monitor", "none", "-no-reboot", "-nodefaults",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", kernel, "-append", "ktest.select=inet_wire ktest.inetwire=1",
           "-netdev", "tap,id=n0,ifname=tap0,script=no,downscript=no",
           "-device", "i82557b,netdev=n0,mac=%s" % GUEST_MAC,
           "-object", "filter-dump,id=f0,netdev=n0,file=%s" % pcap]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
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
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    return lines


def fields(pcap, flt, *names):
    args = ["tshark", "-r", pcap, "-o", "ip.check_checksum:TRUE", "-o",
            "ip.defragment:TRUE", "-Y", flt, "-T", "fields"]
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
    if seqs != [1, 2, 3]:
        errors.append("echo requests on the wire: %s" % seqs)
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
    if sorted(int(r[0]) for r in replies) != [1, 2, 3]:
        errors.append("Linux's replies: %s" % replies)
    bad = fields(pcap, "_ws.malformed || ip.checksum.status==0", "frame.number")
    if bad:
        errors.append("malformed or bad-checksum frames: %s" % bad)
    return errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=120)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    ns = "inetw%d" % os.getpid()
    pcap = os.path.join(a.work, "inet_wire.pcap")
    if os.path.exists(pcap):
        os.unlink(pcap)
    netns_up(ns)
    try:
        lines = boot(a.kernel, ns, pcap, a.timeout)
    finally:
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
    for e in errors:
        print("inet_wire: FAIL " + e)
    if not errors:
        print("inet_wire: ok")
    sys.exit(1 if errors else 0)


if __name__ == "__main__":
    main()
