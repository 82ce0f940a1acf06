#!/usr/bin/env python3
"""Echo replies per second under `ping -f`, in one run: Linux in a
namespace floods the guest (the test kernel's fxp0 on a tap, 192.0.2.2/24
as arp_wire sets it up; case bench_ping) with 56-byte echo requests, then
floods a second Linux namespace over a veth pair (198.51.100.2) with the
same count. Prints a "bench:" line per side with the replies received
per second and the loss, and their ratio; the guest's own counts follow.
Fails unless both floods were answered (at least 90 % of the requests)
and the guest's case passed.

  ping_kbench.py KERNEL [--smoke]
  (--smoke: 300 requests a side, for ctest; its rates are not judged)
"""

import os
import re
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "kernel"))
import kbench  # noqa: E402
import inet_wire  # noqa: E402  (boot, netns_up, sh)

SMOKE = "--smoke" in sys.argv
if SMOKE:
    sys.argv.remove("--smoke")
COUNT = 300 if SMOKE else 20000


def flood(ns, target):
    """(sent, received, replies per second) of one `ping -f` run."""
    out = inet_wire.sh("ip", "netns", "exec", ns, "ping", "-f", "-q", "-c", str(COUNT),
                       "-w", "170", target, check=False).stdout
    m = re.search(r"(\d+) packets transmitted, (\d+) received.*time (\d+)ms", out)
    if not m:
        return 0, 0, 0.0, out
    sent, got, ms = (int(g) for g in m.groups())
    return sent, got, got * 1000.0 / max(ms, 1), out


def veth_pair(a, b):
    sh = inet_wire.sh
    sh("ip", "netns", "add", a)
    sh("ip", "netns", "add", b)
    sh("ip", "link", "add", "pva", "netns", a, "type", "veth", "peer", "name", "pvb", "netns", b)
    for ns, dev, addr in ((a, "pva", "198.51.100.1/24"), (b, "pvb", "198.51.100.2/24")):
        x = ["ip", "netns", "exec", ns]
        sh(*x, "ip", "link", "set", "lo", "up")
        sh(*x, "sysctl", "-w", "net.ipv6.conf.%s.disable_ipv6=1" % dev)
        sh(*x, "ip", "addr", "add", addr, "dev", dev)
        sh(*x, "ip", "link", "set", dev, "up")
        # Linux limits its own echo replies only to what the guest allows.
        sh(*x, "sysctl", "-w", "net.ipv4.icmp_ratelimit=0")


def main():
    kernel = sys.argv[1]
    pid = os.getpid()
    ns, pa, pb = "pingb%d" % pid, "pinga%d" % pid, "pingc%d" % pid
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        pcap = os.path.join(tmp, "ping.pcap")
        inet_wire.netns_up(ns)
        try:
            def guest_side():
                results["guest"] = flood(ns, "192.0.2.2")
            hooks = {"ping-bench: ready": lambda: threading.Thread(target=guest_side).start()}
            lines = inet_wire.boot(kernel, ns, pcap, kbench.patience(240),
                                   "ktest.select=bench_ping ktest.bench=1 ktest.ping_bench=1",
                                   on_ready=hooks)
        finally:
            inet_wire.sh("ip", "netns", "del", ns, check=False)
        try:
            veth_pair(pa, pb)
            results["linux"] = flood(pa, "198.51.100.2")
        finally:
            inet_wire.sh("ip", "netns", "del", pa, check=False)
            inet_wire.sh("ip", "netns", "del", pb, check=False)
    errors = []
    rates = {}
    for side, name in (("guest", "guest over i82557b"), ("linux", "Linux over veth")):
        sent, got, rate, out = results.get(side, (0, 0, 0.0, "not run"))
        rates[side] = rate
        print("bench: ping -f %-20s %6d sent %6d answered %10.0f replies/s" % (name, sent, got,
                                                                              rate))
        if sent == 0 or got < sent * 9 // 10:
            errors.append("%s: %d of %d answered (%s)" % (side, got, sent, out.strip()[-300:]))
    if rates.get("guest") and rates.get("linux"):
        print("bench: ping -f guest/Linux %.3f" % (rates["guest"] / rates["linux"]))
    for l in lines:
        if l.startswith(("ping-bench:", "FAIL")):
            print("| " + l)
    if "ok bench_ping" not in "\n".join(lines):
        errors.append("the guest's case did not pass")
    for e in errors:
        print("ping_kbench: FAIL " + e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
