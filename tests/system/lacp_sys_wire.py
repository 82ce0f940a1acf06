#!/usr/bin/env python3
"""LACP run by a user program against the host. Boots the plain kernel
with the system image (only the program aecfg, and /etc/aewire.peer) and
fxp0 on a tap in a namespace of its own, where an LACP partner built on
scapy's LACP encoder (the partner of tests/kernel/lacp_wire.py, on one
tap) sends a LACPDU every second. The program sets
net.link.ether.lacp.enable_userspace, opens a "rawif" socket of protocol
5, makes fxp0 the member of an aggregate through rtcfg and must read the
partner's LACPDUs without their Ethernet header, then answers with a
LACPDU of its own (key 0x77, naming the partner) on the unit the records
name. With LACP in user space the kernel sends none of its own: QEMU's
dump of the run holds the partner's LACPDUs (tshark's LACP dissector)
and, from the guest, the program's answer alone.

  lacp_sys_wire.py --kernel K --rootimage ISO --work DIR
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tcp_sys_wire as tw  # noqa: E402
import rtengine_wire as rw  # noqa: E402

PARTNER_MAC = "02:00:00:00:aa:01"

PEER = r"""
import socket, sys, threading, time
from scapy.all import Ether
from scapy.contrib.lacp import LACP, SlowProtocol
mac = "%s"
stop = threading.Event()
def watch():
    for line in sys.stdin:
        if line.strip() == "quit":
            break
    stop.set()
threading.Thread(target=watch, daemon=True).start()
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x8809))
s.bind(("tap0", 0))
pdu = bytes(Ether(src=mac, dst="01:80:c2:00:00:02") / SlowProtocol() /
            LACP(actor_system_priority=0x7000, actor_system=mac, actor_key=0x33,
                 actor_port_priority=0xff, actor_port_number=1, actor_state=0x07))
print("peer up", flush=True)
sent = 0
while not stop.wait(1.0):
    try:
        s.send(pdu)
        sent += 1
    except OSError:   # the tap is down until QEMU opens it
        pass
print("sent %%d" %% sent, flush=True)
""" % PARTNER_MAC


def image(rootimage, work):
    tw.peer_image(rootimage, work, "aewire", "aecfg")


def main():
    work, lines, results, pcap = tw.run_with_peer("lacp_sys_wire", "lacpsw", PEER, image, {},
                                                  wait_for="peer up")
    text = "\n".join(lines)
    errors = tw.case_errors(text, ("aecfg.wire",))
    if "aewire: 3 lacpdus" not in text or "aewire: answered" not in text:
        errors.append("the program did not read three LACPDUs and answer")
    if os.path.exists(pcap):
        rows = rw.fields(pcap, "lacp", "eth.src", "lacp.actor.sysid", "lacp.actor.key",
                         "lacp.partner.sysid", "lacp.partner.key", "frame.len")
        partner = [r for r in rows if r[0] == PARTNER_MAC and r[1] == PARTNER_MAC]
        guest = [r for r in rows if r[0] == rw.GUEST_MAC]
        if len(partner) < 3:
            errors.append("tshark finds %d partner LACPDUs on QEMU's dump" % len(partner))
        # The program's answer is the guest's only LACPDU: the kernel
        # sends none while user space runs LACP.
        want = [rw.GUEST_MAC, rw.GUEST_MAC, str(0x77), PARTNER_MAC, str(0x33), "124"]
        if len(guest) != 1 or [g.lower() for g in guest[0]] != want:
            errors.append("the guest's LACPDUs on QEMU's dump: %s" % guest[:3])
    else:
        errors.append("no pcap")
    return tw.report("lacp_sys_wire", lines, results, errors,
                     "the program read the partner's LACPDUs and answered; the kernel "
                     "sent none")


if __name__ == "__main__":
    sys.exit(main())
