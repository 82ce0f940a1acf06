#!/usr/bin/env python3
"""Boots the test kernel with fxp0 and fxp1 on tap0 and tap1 of a network
namespace, each frame written by filter-dump. The kernel case lacp_wire
aggregates the two controllers and runs its own LACP; the host's partner
is a small LACP actor built on scapy's LACP encoder (this host's kernel
has no bonding driver): one system with one key on both taps, a short
timeout, in synchronisation and collecting/distributing once the guest
names it as its partner. On "lacp-wire: pull" the partner stops on tap1
and tap1 goes down; on "lacp-wire: userspace" the guest hands LACPDUs to
the rawif domain instead.

Checked with tshark's LACP dissector on both pcaps: every guest LACPDU is
a 124-byte frame to 01:80:c2:00:00:02 with the guest's system, key 0x21
and port 1 (fxp0) or 2 (fxp1); the guest's last LACPDUs before the pull
name the partner's system, key and port and are collecting and
distributing; in the steady state they keep the fast periodic rate (1 s:
a gap is allowed up to 5 s, more on a loaded host but at most 20 s, far
from the slow rate's 30 s); after "userspace" the guest sends no LACPDU on fxp0.

  lacp_wire.py --kernel K --work DIR
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import inet_wire  # noqa: E402  (boot, fields, sh)
from patience import patience  # noqa: E402  (limits that grow with the load)

# The fast rate's 1 s, stretched by a loaded host up to 5 s and more with
# the load, but kept well below the slow rate's 30 s.
LONGEST_GAP = min(patience(5), 20)

GUEST_MAC0 = inet_wire.GUEST_MAC
GUEST_MAC1 = inet_wire.GUEST_MAC1
PARTNER_MAC = "02:00:00:00:aa:01"
PARTNER_KEY = 0x33
GUEST_KEY = 0x21

PARTNER = r"""
import os, socket, sys, time
from scapy.all import Ether
from scapy.contrib.lacp import LACP, SlowProtocol
stop_dir, mac, key = sys.argv[1], sys.argv[2], int(sys.argv[3], 0)
ifaces = {"tap0": 1, "tap1": 2}
socks, heard = {}, {}
for name in ifaces:
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x8809))
    s.bind((name, 0))
    s.setblocking(False)
    socks[name] = s
    heard[name] = None
def send(name):
    # A tap nobody reads yet (QEMU still starting) is down: try later.
    try:
        socks[name].send(bytes(pdu(name)))
    except OSError:
        pass
def pdu(name):
    g = heard[name]
    state = 0x07
    p = dict(partner_system_priority=0, partner_system="00:00:00:00:00:00",
             partner_key=0, partner_port_priority=0, partner_port_number=0,
             partner_state=0)
    if g is not None:
        p = dict(partner_system_priority=g.actor_system_priority,
                 partner_system=g.actor_system, partner_key=g.actor_key,
                 partner_port_priority=g.actor_port_priority,
                 partner_port_number=g.actor_port_number, partner_state=g.actor_state)
        if g.partner_system == mac and g.partner_key == key:
            state = 0x3f
    return (Ether(src=mac, dst="01:80:c2:00:00:02") / SlowProtocol() /
            LACP(actor_system_priority=0x7000, actor_system=mac, actor_key=key,
                 actor_port_priority=0xff, actor_port_number=ifaces[name],
                 actor_state=state, **p))
last = 0.0
deadline = time.time() + 300
while time.time() < deadline and not os.path.exists(os.path.join(stop_dir, "stop")):
    for name, s in socks.items():
        while True:
            try:
                b = s.recv(2048)
            except OSError:   # nothing waiting, or the tap not up yet
                break
            e = Ether(b)
            if LACP in e and e.src != mac:
                first = heard[name] is None
                heard[name] = e[LACP]
                if first:
                    send(name)
    if time.time() - last >= 1.0:
        last = time.time()
        for name, s in socks.items():
            if os.path.exists(os.path.join(stop_dir, "pull-" + name)):
                continue
            send(name)
    time.sleep(0.05)
"""


def netns_up(ns):
    sh = inet_wire.sh
    sh("ip", "netns", "add", ns)
    x = ["ip", "netns", "exec", ns]
    sh(*x, "ip", "link", "set", "lo", "up")
    for tap, mac in (("tap0", PARTNER_MAC), ("tap1", "02:00:00:00:aa:02")):
        sh(*x, "ip", "tuntap", "add", "dev", tap, "mode", "tap")
        sh(*x, "ip", "link", "set", tap, "address", mac)
        sh(*x, "sysctl", "-w", "net.ipv6.conf.%s.disable_ipv6=1" % tap)
        sh(*x, "ip", "link", "set", tap, "up")


def lacpdus(pcap, src):
    return inet_wire.fields(
        pcap, "lacp && eth.src==%s" % src, "frame.time_relative", "frame.len", "eth.dst",
        "lacp.actor.sysid", "lacp.actor.key", "lacp.actor.port", "lacp.actor.state",
        "lacp.partner.sysid", "lacp.partner.key", "lacp.partner.port")


def check_wire(pcap0, pcap1, marks):
    errors = []
    for pcap, mac, port in ((pcap0, GUEST_MAC0, "1"), (pcap1, GUEST_MAC1, "2")):
        ours = lacpdus(pcap, mac)
        if len(ours) < 5:
            errors.append("%s: %d guest LACPDUs" % (mac, len(ours)))
            continue
        for o in ours:
            if (o[1] != "124" or o[2] != "01:80:c2:00:00:02" or o[3] != GUEST_MAC0 or
                    int(o[4], 0) != GUEST_KEY or o[5] != port):
                errors.append("%s: bad LACPDU %s" % (mac, o))
                break
        pull = marks.get("pull")
        before = [o for o in ours if pull is None or float(o[0]) < pull]
        if not before:
            errors.append("%s: no LACPDU before the pull" % mac)
            continue
        last = before[-1]
        state = int(last[6], 0)
        if (state & 0x3d) != 0x3d or last[7] != PARTNER_MAC or int(last[8], 0) != PARTNER_KEY:
            errors.append("%s: last LACPDU before the pull %s" % (mac, last))
        steady = [float(o[0]) for o in before if int(o[6], 0) & 0x30 == 0x30]
        gaps = [round(b - a, 3) for a, b in zip(steady, steady[1:])]
        # A loaded host delays the guest's timers; the slow rate is 30 s.
        long_gaps = [g for g in gaps if g > LONGEST_GAP]
        if len(steady) < 3 or long_gaps:
            errors.append("%s: steady LACPDUs at %s (gaps %s)" % (mac, steady, gaps))
    us = marks.get("userspace")
    if us is not None:
        late = [o for o in lacpdus(pcap0, GUEST_MAC0) if float(o[0]) > us + 0.5]
        if late:
            errors.append("the guest sent LACPDUs while user space runs LACP: %s" % late[:3])
    bad = inet_wire.fields(pcap0, "_ws.malformed", "frame.number")
    bad += inet_wire.fields(pcap1, "_ws.malformed", "frame.number")
    if bad:
        errors.append("malformed frames: %s" % bad)
    return errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=patience(180))
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    ns = "lacpw%d" % os.getpid()
    pcap0 = os.path.join(a.work, "lacp_wire0.pcap")
    pcap1 = os.path.join(a.work, "lacp_wire1.pcap")
    stop_dir = os.path.join(a.work, "lacp_wire.ctl")
    os.makedirs(stop_dir, exist_ok=True)
    for p in [pcap0, pcap1] + [os.path.join(stop_dir, f) for f in os.listdir(stop_dir)]:
        if os.path.exists(p):
            os.unlink(p)
    netns_up(ns)
    x = ["ip", "netns", "exec", ns]
    partner = subprocess.Popen(x + ["/usr/bin/python3", "-c", PARTNER, stop_dir, PARTNER_MAC,
                                    str(PARTNER_KEY)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL)
    t0 = [None]
    marks = {}

    def mark(name, fn=None):
        def run():
            # Relative to the first frame of the pcaps, as tshark counts.
            marks[name] = time.monotonic()
            if fn is not None:
                fn()
        return run

    def pull():
        open(os.path.join(stop_dir, "pull-tap1"), "w").close()
        inet_wire.sh(*x, "ip", "link", "set", "tap1", "down", check=False)

    try:
        start = time.monotonic()
        t0[0] = start
        lines = inet_wire.boot(a.kernel, ns, pcap0, a.timeout,
                               "ktest.select=lacp_wire ktest.lacpwire=1", pcap1=pcap1,
                               on_ready={"lacp-wire: ready": mark("ready"),
                                         "lacp-wire: pull": mark("pull", pull),
                                         "lacp-wire: userspace": mark("userspace")})
    finally:
        open(os.path.join(stop_dir, "stop"), "w").close()
        try:
            partner.wait(timeout=10)
        except subprocess.TimeoutExpired:
            partner.kill()
        inet_wire.sh("ip", "netns", "del", ns, check=False)
    with open(os.path.join(a.work, "lacp_wire.console"), "w") as fh:
        fh.write("\n".join(lines) + "\n")
    for l in lines:
        if l.startswith(("lacp-wire", "ok ", "FAIL", "  ")):
            print("| " + l)
    errors = []
    if "ok lacp_wire" not in "\n".join(lines):
        errors.append("the kernel case did not pass")
    if partner.returncode not in (0, None):
        errors.append("the partner failed: %s" % partner.stderr.read().decode()[-800:])
    if os.path.exists(pcap0) and os.path.exists(pcap1):
        # Marks in pcap time: the first frame of pcap0 is time 0.
        first = inet_wire.fields(pcap0, "frame.number==1", "frame.time_epoch")
        wall0 = float(first[0][0]) if first else None
        rel = {}
        if wall0 is not None:
            now_wall, now_mono = time.time(), time.monotonic()
            for k, v in marks.items():
                rel[k] = (now_wall - (now_mono - v)) - wall0
        errors += check_wire(pcap0, pcap1, rel)
    else:
        errors.append("no pcap written")
    for e in errors:
        print("lacp_wire: FAIL " + e)
    if not errors:
        print("lacp_wire: ok")
    sys.exit(1 if errors else 0)


if __name__ == "__main__":
    main()
