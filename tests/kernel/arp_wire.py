#!/usr/bin/env python3
"""Boots the test kernel with fxp0 wired through a tap to the host's Linux
stack in a namespace of its own (192.0.2.1/24, no neighbour entry for the
guest: the two find each other by ARP), every frame written by
filter-dump. The kernel case arp_wire pings the host, resolves an absent
neighbour and fills a hold queue; on "host-turn" Linux resolves the guest
afresh and scapy claims 192.0.2.2 from another MAC and probes for it; Linux pings the
guest with 56 and 4,000 bytes (reassembled and answered in fragments).
Before that, VRRP: the guest's 192.0.2.2 is put in group 7 by address
changes carrying the VRRP attachment, and scapy asks for 198.51.100.7 (a
prefix the guest proxies) as the guest is master, backup and without VRRP.

Checked with tshark (no malformed frame, valid IP checksums): one
broadcast request for 192.0.2.1 before Linux's reply and the three echo
requests after it; five requests for 192.0.2.99, 0.7 to 1.1 s apart by the guest's ticks; the
guest's reply to Linux's request; its reply to the claim, sent to the
claimer with the guest's own MAC; its reply to the probe; the duplicate
address line on the console; the probe's sender not in the dump; the
answers for 198.51.100.7 with the virtual MAC 00:00:5e:00:01:07 (master),
none (backup) and the guest's MAC (no VRRP); the master's echo request to
the bound host sent from the virtual MAC, the later ones from the guest's;
the echo requests to 198.19.0.5 (an address of the host's) routed through
a tagged next hop for the host, sent to the host's MAC;
last, scapy's redirect from the host about 198.18.0.5 to 192.0.2.3, after
which the guest's echo request to 198.18.0.5 asks for 192.0.2.3 and never
leaves through the host.

  arp_wire.py --kernel K --work DIR
"""

import argparse
import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import inet_wire  # noqa: E402  (boot, fields, sh)
from patience import patience  # noqa: E402  (boot limits that grow with the load)

HOST_MAC = inet_wire.HOST_MAC
GUEST_MAC = inet_wire.GUEST_MAC
CLAIM_MAC = "02:00:00:00:cc:01"
VMAC = "00:00:5e:00:01:07"

VRRP_ASK = r"""
import sys
from scapy.all import ARP, Ether, sendp
mac = sys.argv[1]
sendp(Ether(src=mac, dst="ff:ff:ff:ff:ff:ff") /
      ARP(op=1, hwsrc=mac, psrc="192.0.2.1", pdst="198.51.100.7"), iface="tap0", verbose=0)
"""


def vrrp_ask(ns, results, state):
    x = ["ip", "netns", "exec", ns]
    r = inet_wire.sh(*x, "/usr/bin/python3", "-c", VRRP_ASK, HOST_MAC, check=False)
    results["vrrp " + state] = r.returncode, r.stderr
PROBE_MAC = "02:00:00:00:dd:01"

REDIRECT = r"""
from scapy.all import ICMP, IP, Ether, sendp
import sys
sendp(Ether(src=sys.argv[1], dst=sys.argv[2]) /
      IP(src="192.0.2.1", dst="192.0.2.2") / ICMP(type=5, code=1, gw="192.0.2.3") /
      IP(src="192.0.2.2", dst="198.18.0.5", ttl=63) / ICMP(type=8, id=0x4a52, seq=60),
      iface="tap0", verbose=0)
"""


def redirect(ns, results):
    x = ["ip", "netns", "exec", ns]
    r = inet_wire.sh(*x, "/usr/bin/python3", "-c", REDIRECT, HOST_MAC, GUEST_MAC, check=False)
    results["redirect"] = r.returncode, r.stderr


def redirect_errors(pcap, arp, results):
    """The redirect came in, and the echo request to 198.18.0.5 after it
    resolved the new gateway instead of leaving through the host."""
    errors = []
    if results.get("redirect", (1,))[0] != 0:
        errors.append("scapy's redirect failed: %s" % (results.get("redirect"),))
    got = inet_wire.fields(pcap, "icmp.type==5 && ip.src==192.0.2.1", "frame.time_relative",
                           "icmp.redir_gw", first=True)
    if len(got) != 1 or got[0][1] != "192.0.2.3":
        errors.append("the redirect on the wire: %s" % got)
        return errors
    t = float(got[0][0])
    asks = [a for a in arp if a[1] == GUEST_MAC and a[3] == "1" and a[7] == "192.0.2.3"]
    if not asks or float(asks[0][0]) < t:
        errors.append("no request for the new gateway 192.0.2.3 after the redirect: %s" % asks)
    through_host = inet_wire.fields(pcap, "ip.dst==198.18.0.5 && eth.dst==%s && icmp.type==8"
                                    % HOST_MAC, "frame.number")
    if through_host:
        errors.append("the echo request to 198.18.0.5 still left through the host: %s"
                      % through_host)
    return errors

SCAPY = r"""
import sys
from scapy.all import ARP, Ether, sendp
claim, probe = sys.argv[1], sys.argv[2]
sendp(Ether(src=claim, dst="ff:ff:ff:ff:ff:ff") /
      ARP(op=1, hwsrc=claim, psrc="192.0.2.2", pdst="192.0.2.2"), iface="tap0", verbose=0)
sendp(Ether(src=probe, dst="ff:ff:ff:ff:ff:ff") /
      ARP(op=1, hwsrc=probe, psrc="0.0.0.0", pdst="192.0.2.2"), iface="tap0", verbose=0)
"""


def netns_up(ns):
    sh = inet_wire.sh
    sh("ip", "netns", "add", ns)
    x = ["ip", "netns", "exec", ns]
    sh(*x, "ip", "tuntap", "add", "dev", "tap0", "mode", "tap")
    sh(*x, "ip", "link", "set", "lo", "up")
    sh(*x, "ip", "link", "set", "tap0", "address", HOST_MAC)
    sh(*x, "sysctl", "-w", "net.ipv6.conf.tap0.disable_ipv6=1")
    sh(*x, "ip", "link", "set", "tap0", "up")
    sh(*x, "ip", "addr", "add", "192.0.2.1/24", "dev", "tap0")
    # Reached through the guest's tagged next hop for the host.
    sh(*x, "ip", "addr", "add", "198.19.0.5/32", "dev", "tap0")


def host_turn(ns, results):
    x = ["ip", "netns", "exec", ns]
    inet_wire.sh(*x, "ip", "neigh", "flush", "dev", "tap0", check=False)
    # Linux resolves the guest before its echo request leaves (the
    # prober of inet_wire.py, over a raw socket); then a ping that is
    # fragmented both ways. 0 once the whole reply came back.
    for size in (56, 4000):
        out = inet_wire.sh(*x, "/usr/bin/python3", "-c", inet_wire.PROBER,
                           "192.0.2.2", str(size), "64", "dont", check=False).stdout
        results[size] = 0 if out.strip() == "0 0 ok" else 1
    results["neigh"] = inet_wire.sh(*x, "ip", "neigh", "show", "192.0.2.2", "dev", "tap0",
                                    check=False).stdout
    r = inet_wire.sh(*x, "/usr/bin/python3", "-c", SCAPY, CLAIM_MAC, PROBE_MAC, check=False)
    results["scapy"] = r.returncode, r.stderr


def vrrp_errors(pcap, arp, results):
    errors = []
    far = [a for a in arp if a[3] == "2" and a[5] == "198.51.100.7"]
    if [a[4] for a in far] != [VMAC, GUEST_MAC]:
        errors.append("answers for 198.51.100.7 (master, backup, none): %s" % far)
    echoes = inet_wire.fields(pcap,
                              "ip.src==192.0.2.2 && icmp.type==8 && icmp.seq>=41 && icmp.seq<50",
                              "icmp.seq", "eth.src")
    want = [["41", VMAC], ["42", GUEST_MAC], ["44", GUEST_MAC]]
    if sorted(echoes) != want:
        errors.append("echo requests' source MACs by VRRP state: %s" % echoes)
    for state in ("master", "backup", "none"):
        if results.get("vrrp " + state, (1,))[0] != 0:
            errors.append("scapy's request as %s failed: %s" % (state, results.get(
                "vrrp " + state)))
    return errors


def check_wire(pcap, lines, results):
    f = inet_wire.fields
    errors = []
    arp = f(pcap, "arp", "frame.time_relative", "eth.src", "eth.dst", "arp.opcode",
            "arp.src.hw_mac", "arp.src.proto_ipv4", "arp.dst.hw_mac", "arp.dst.proto_ipv4")
    ours = [a for a in arp if a[1] == GUEST_MAC]
    req_host = [a for a in ours if a[3] == "1" and a[7] == "192.0.2.1"]
    if len(req_host) != 1 or req_host[0][2] != "ff:ff:ff:ff:ff:ff":
        errors.append("requests for 192.0.2.1: %s" % req_host)
    absent = [float(a[0]) for a in ours if a[3] == "1" and a[7] == "192.0.2.99"]
    if len(absent) != 5:
        errors.append("requests for 192.0.2.99 on the wire at %s" % absent)
    # Retries come 0.6-1.1 s apart by the guest's clock (the timer keeps
    # tenths of a second, a tick of polling beside): the capture's clock runs on while a loaded host holds the guest.
    asked = [l.split() for l in lines if l.startswith("arp-wire: absent requests hz ")]
    if not asked:
        errors.append("no line with the absent neighbour's request times")
    else:
        hz = int(asked[0][4])
        at = [int(t) for t in asked[0][6:]]
        gaps = [round((b - a) / hz, 3) for a, b in zip(at, at[1:])]
        if len(at) != 5 or any(g < 0.5 or g > 1.2 for g in gaps):
            errors.append("requests for 192.0.2.99 at guest ticks %s (gaps %s s)" % (at, gaps))
    if not any(a[3] == "2" and a[2] == HOST_MAC and a[7] == "192.0.2.1" for a in ours):
        errors.append("no reply to Linux's request")
    claim = [a for a in ours if a[3] == "2" and a[2] == CLAIM_MAC]
    if len(claim) != 1 or claim[0][4] != GUEST_MAC or claim[0][5] != "192.0.2.2":
        errors.append("reply to the claim: %s" % claim)
    probe = [a for a in ours if a[3] == "2" and a[2] == PROBE_MAC]
    if len(probe) != 1 or probe[0][5] != "192.0.2.2" or probe[0][7] != "0.0.0.0":
        errors.append("reply to the probe: %s" % probe)
    if req_host:
        t0 = float(req_host[0][0])
        echoes = f(pcap, "ip.src==192.0.2.2 && icmp.type==8 && ip.dst==192.0.2.1 && icmp.seq<40",
                   "frame.time_relative", "icmp.seq")
        if sorted(int(e[1]) for e in echoes) != [1, 2, 3] or any(float(e[0]) < t0 for e in echoes):
            errors.append("echo requests to the host: %s (request at %s)" % (echoes, t0))
        back = f(pcap, "ip.src==192.0.2.1 && icmp.type==0 && icmp.seq<40", "icmp.seq")
        if sorted(int(b[0]) for b in back) != [1, 2, 3]:
            errors.append("Linux's echo replies: %s" % back)
    tagged = f(pcap, "ip.src==192.0.2.2 && icmp.type==8 && ip.dst==198.19.0.5",
               "eth.dst", "icmp.seq")
    if sorted(int(t[1]) for t in tagged) != [70, 71, 72] or any(t[0] != HOST_MAC for t in tagged):
        errors.append("echo requests through the tagged next hop: %s" % tagged)
    errors += vrrp_errors(pcap, arp, results)
    errors += redirect_errors(pcap, arp, results)
    bad = f(pcap, "_ws.malformed || ip.checksum.status==0", "frame.number")
    if bad:
        errors.append("malformed or bad-checksum frames: %s" % bad)
    text = "\n".join(lines)
    want = ("KERN_ARP_DUPLICATE_ADDR: duplicate IP address 192.0.2.2! sent from address: %s"
            % CLAIM_MAC)
    if want not in text:
        errors.append("no duplicate-address line")
    last_dump = text.rsplit("arp-wire: dump", 1)[-1]
    if "Addr 192.0.2.1 " not in last_dump:
        errors.append("the host is not in the last dump")
    if "Addr 0.0.0.0" in last_dump:
        errors.append("the probe made an entry")
    for size in (56, 4000):
        if results.get(size) != 0:
            errors.append("Linux's %d-byte ping went unanswered (%s)" % (size, results.get(size)))
    answers = f(pcap, "ip.src==192.0.2.2 && icmp.type==0", "data.len")
    if sorted(a[0] for a in answers) != ["4000", "56"]:
        errors.append("the guest's echo replies: %s" % answers)
    if GUEST_MAC not in results.get("neigh", ""):
        errors.append("Linux did not resolve the guest: %r" % results.get("neigh"))
    if results.get("scapy", (1,))[0] != 0:
        errors.append("scapy failed: %s" % (results.get("scapy"),))
    return errors


def hooks(ns, results):
    h = {"arp-wire: host-turn": lambda: threading.Thread(
        target=host_turn, args=(ns, results)).start()}
    h["arp-wire: redirect"] = lambda: threading.Thread(
        target=redirect, args=(ns, results)).start()
    for state in ("master", "backup", "none"):
        h["arp-wire: vrrp " + state] = (lambda s: lambda: threading.Thread(
            target=vrrp_ask, args=(ns, results, s)).start())(state)
    return h


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=patience(150))
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    ns = "arpw%d" % os.getpid()
    pcap = os.path.join(a.work, "arp_wire.pcap")
    if os.path.exists(pcap):
        os.unlink(pcap)
    results = {}
    netns_up(ns)
    try:
        lines = inet_wire.boot(a.kernel, ns, pcap, a.timeout,
                               "ktest.select=arp_wire ktest.arpwire=1",
                               on_ready=hooks(ns, results))
    finally:
        inet_wire.sh("ip", "netns", "del", ns, check=False)
    with open(os.path.join(a.work, "arp_wire.console"), "w") as fh:
        fh.write("\n".join(lines) + "\n")
    for l in lines:
        if l.startswith(("arp-wire", "ok ", "FAIL", "  ", "KERN_ARP")):
            print("| " + l)
    errors = []
    if "ok arp_wire" not in "\n".join(lines):
        errors.append("the kernel case did not pass")
    if os.path.exists(pcap):
        errors += check_wire(pcap, lines, results)
    else:
        errors.append("no pcap written")
    for e in errors:
        print("arp_wire: FAIL " + e)
    if not errors:
        print("arp_wire: ok")
    sys.exit(1 if errors else 0)


if __name__ == "__main__":
    main()
