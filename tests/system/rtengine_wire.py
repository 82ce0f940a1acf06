#!/usr/bin/env python3
"""The routing engine's packet case. Boots the plain kernel with the system
image (only the program rtwire, and /etc/rtwire.peer) and fxp0, an
i82559er, on a tap in a network namespace of its own where Linux is
192.0.2.1/24; every frame is written by filter-dump.

When the guest says it is configured (rtcfg: 192.0.2.2/24 on fxp0 unit 0,
198.51.100.0/24 via 192.0.2.1), Linux pings 192.0.2.2 and must be
answered. Checked in the pcap with tshark: the guest's UDP datagrams to
198.51.100.7 leave with Linux's MAC as destination, as many as the guest
says it sent before the route's delete (none after it), and no frame is
malformed. The guest's own checks (the mirror holds the route, its next
hop and the kernel's ARP next hop) come as its ok line. A second case
routes 198.51.100.0/24 through a unilist of the ARP next hops of
192.0.2.1 and 192.0.2.3 (a macvlan of tap0 with a MAC of its own, each
address answering ARP alone): the datagrams to 198.51.100.9 leave to both
MACs, as many as the guest sent, and each member's counters (type 21) say
how many went to its MAC. The guest also reads fxp0.0's counters (type 16)
before and after the pings.

  rtengine_wire.py --kernel K --rootimage ISO --work DIR
"""
import argparse
import os
import re
import select
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.append(os.path.join(HERE, "..", "kernel"))
import run as sysrun  # noqa: E402  (the system tests' image selection)
import inet_wire  # noqa: E402  (the echo prober over a raw socket)
from patience import patience  # noqa: E402  (boot limits that grow with the load)

QEMU = "qemu-system-i386"
HOST_MAC = "02:00:00:00:e6:01"
HOST_MAC2 = "02:00:00:00:e6:03"   # a second gateway, 192.0.2.3, on a macvlan
GUEST_MAC = "52:54:00:12:e6:02"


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
    # The second gateway answers ARP alone for its address.
    sh(*x, "ip", "link", "add", "mv0", "link", "tap0", "address", HOST_MAC2, "type",
       "macvlan", "mode", "bridge")
    for dev in ("all", "tap0", "mv0"):
        sh(*x, "sysctl", "-w", "net.ipv4.conf.%s.arp_ignore=1" % dev)
        sh(*x, "sysctl", "-w", "net.ipv4.conf.%s.rp_filter=0" % dev)
    sh(*x, "sysctl", "-w", "net.ipv6.conf.mv0.disable_ipv6=1")
    sh(*x, "ip", "link", "set", "mv0", "up")
    sh(*x, "ip", "addr", "add", "192.0.2.3/32", "dev", "mv0")


def image(rootimage, work):
    """The system image with only rtwire selected and the peer marker."""
    marker = os.path.join(work, "rtwire.peer")
    with open(marker, "w") as f:
        f.write("192.0.2.1\n")
    manifest = os.path.join(os.path.dirname(rootimage), "root.manifest")
    extra = os.path.join(work, "root.manifest")
    with open(manifest) as f, open(extra, "w") as g:
        g.write(f.read() + "/etc/rtwire.peer\tfile\t%s\t0444\t0\t0\n" % marker)
    sysrun.select_image(extra, work, "rtwire")


def boot(kernel, ns, work, pcap, timeout, pings):
    cmd = ["ip", "netns", "exec", ns, QEMU, "-M", "pc", "-m", "128", "-display", "none",
           "-serial", "stdio", "-monitor", "none", "-no-reboot", "-nodefaults",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", kernel, "-append", "vfs.root.mountfrom=cd9660:/dev/md0",
           "-initrd", "root.iso type=md_image", "-rtc", "base=2020-01-01T00:00:00",
           "-netdev", "tap,id=n0,ifname=tap0,script=no,downscript=no",
           "-device", "i82559er,netdev=n0,mac=%s" % GUEST_MAC,
           "-object", "filter-dump,id=f0,netdev=n0,file=%s" % pcap]
    proc = subprocess.Popen(cmd, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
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
                if text.startswith("rtwire: configured"):
                    t = threading.Thread(target=ping, args=(ns, pings), daemon=True)
                    t.start()
                if text.startswith("system: ") and "passed" in text:
                    deadline = time.monotonic() + 5
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    return lines


def ping(ns, out):
    """Three echo requests of Linux's (the prober, over a raw socket); 0
    when all three were answered with their bodies."""
    got = []
    for size in (56, 56, 1000):
        r = sh("ip", "netns", "exec", ns, "/usr/bin/python3", "-c", inet_wire.PROBER,
               "192.0.2.2", str(size), "64", "dont", check=False)
        got.append(r.stdout.strip())
        time.sleep(1)
    out.append((0 if all(g == "0 0 ok" for g in got) else 1, got))


def fields(pcap, flt, *names):
    args = ["tshark", "-r", pcap, "-Y", flt, "-T", "fields"]
    for n in names:
        args += ["-e", n]
    r = sh(*args, check=False)
    if r.returncode != 0:
        raise SystemExit("tshark: " + r.stderr.strip())
    return [l.split("\t") for l in r.stdout.splitlines() if l.strip()]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--rootimage", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=patience(240))
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    image(a.rootimage, a.work)
    pcap = os.path.join(a.work, "rtengine_wire.pcap")
    if os.path.exists(pcap):
        os.unlink(pcap)
    ns = "rtew%d" % os.getpid()
    pings = []
    netns_up(ns)
    try:
        lines = boot(os.path.abspath(a.kernel), ns, a.work, pcap, a.timeout, pings)
    finally:
        sh("ip", "netns", "del", ns, check=False)
    text = "\n".join(lines)
    with open(os.path.join(a.work, "rtengine_wire.console"), "w") as f:
        f.write(text + "\n")
    errors = []
    for case in ("packets", "unilist"):
        if "ok rtwire." + case not in text:
            errors.append("the guest's case %s did not pass" % case)
    for l in lines:
        if l.startswith(("rtwire", "rtcfg", "ok ", "FAIL", "rtmirror: op 1 route",
                         "rtmirror: op 1 nexthop", "rtmirror: matches", "rtmirror: differs")):
            print("| " + l)
    if not pings or pings[0][0] != 0:
        errors.append("Linux's pings of 192.0.2.2 not answered: %r" % (pings,))
    m = re.search(r"^rtwire: sent (\d+)$", text, re.M)
    sent = int(m.group(1)) if m else -1
    if os.path.exists(pcap):
        grams = fields(pcap, "ip.dst==198.51.100.7 && udp", "eth.dst", "ip.src", "udp.dstport")
        if len(grams) != sent or sent <= 0:
            errors.append("%d datagrams to 198.51.100.7 on the wire, the guest sent %d" %
                          (len(grams), sent))
        for dst, src, port in grams:
            if dst != HOST_MAC or src != "192.0.2.2" or port != "9":
                errors.append("datagram to %s from %s port %s" % (dst, src, port))
        # Through the unilist: every datagram to one of the two gateways,
        # both of them used (24 datagrams, each member picked at random).
        m = re.search(r"^rtwire: list sent (\d+)$", text, re.M)
        lsent = int(m.group(1)) if m else -1
        lgrams = fields(pcap, "ip.dst==198.51.100.9 && udp", "eth.dst")
        macs = [g[0] for g in lgrams]
        if len(lgrams) != lsent or lsent <= 0:
            errors.append("%d datagrams to 198.51.100.9 on the wire, the guest sent %d" %
                          (len(lgrams), lsent))
        if set(macs) != {HOST_MAC, HOST_MAC2}:
            errors.append("datagrams through the list went to %s" % sorted(set(macs)))
        print("| through the list: %d to %s, %d to %s" % (macs.count(HOST_MAC), HOST_MAC,
                                                         macs.count(HOST_MAC2), HOST_MAC2))
        # The members' own counters (type 21) grew by what the wire has
        # of the list's datagrams: the first member is the next hop of
        # 192.0.2.1, the second of .3.
        m = re.search(r"^rtwire: members counted (\d+) and (\d+)$", text, re.M)
        counted = (int(m.group(1)), int(m.group(2))) if m else None
        if counted != (macs.count(HOST_MAC), macs.count(HOST_MAC2)):
            errors.append("members counted %r, the wire has %d and %d" %
                          (counted, macs.count(HOST_MAC), macs.count(HOST_MAC2)))
        bad = fields(pcap, "_ws.malformed", "frame.number")
        if bad:
            errors.append("malformed frames: %s" % bad)
    else:
        errors.append("no pcap written")
    for e in errors:
        print("rtengine_wire: FAIL " + e)
    print("rtengine_wire: %d passed, %d failed" % (0 if errors else 1, 1 if errors else 0))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
