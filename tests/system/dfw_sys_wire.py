#!/usr/bin/env python3
"""A firewall filter a user program binds to fxp0's IPv4 input, on the host
Linux stack's traffic. Boots the plain kernel with the system image (only
the program dfwwire, and /etc/dfwwire.peer) and fxp0 on a tap in a
namespace of its own where Linux is 192.0.2.1/24. When the guest says its
filter is bound, Linux pings it from a raw socket (accepted), sends UDP to
port 9 (discarded, alerted on the console), connects to TCP port 7
(rejected: connect gets the reset) and sends UDP to port 5 (rejected with
unreachable code 13), then five datagrams to 11 (a policer without refill
passes three). Then scapy sends a SYN to 7 (the reset acknowledges it) and
a datagram to 5 (code 13 quoting it), 401 pings of 0 to 400 data bytes
(the guest's log ring keeps the newest 400) and, each time the guest asks,
one more datagram to 11 (policed by the shared policer across a
replacement and a second filter). The guest checks the counters, the log
and the policer records; here the console's "FW:" line is checked and the
pcap read with tshark: echo replies, the resets, code 13 for port 5 and no
unreachable at all for 9 (without the filter the guest answers both ports
with code 3), code 3 for exactly the three datagrams to 11 that passed.

  dfw_sys_wire.py --kernel K --rootimage ISO --work DIR
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tcp_sys_wire as tw  # noqa: E402  (the run with a peer in a namespace)

# Runs inside the namespace: Linux's traffic once the guest is ready.
PEER = r"""
import socket, struct, sys
from scapy.all import IP, ICMP, TCP, UDP, UDPerror, Raw, conf, send, sr1
conf.verb = 0
GUEST = "192.0.2.2"
def csum(b):
    b += b"\0" * (len(b) & 1)
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff
print("peer up", flush=True)
for line in sys.stdin:
    job = line.strip()
    if job == "traffic":
        icmp = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        icmp.settimeout(10)
        replies = 0
        for seq in range(1, 4):
            msg = bytearray(struct.pack("!BBHHH", 8, 0, 0, 0x4b57, seq) + b"filtered ping")
            struct.pack_into("!H", msg, 2, csum(bytes(msg)))
            icmp.sendto(bytes(msg), ("192.0.2.2", 0))
            try:
                while True:
                    d = icmp.recv(2048)
                    hl = (d[0] & 0xf) * 4
                    if d[hl] == 0 and struct.unpack("!H", d[hl + 6:hl + 8])[0] == seq:
                        replies += 1
                        break
            except socket.timeout:
                pass
        print("ping replies=%d" % replies, flush=True)
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(2):
            u.sendto(b"to the discard", ("192.0.2.2", 9))
        print("udp9 sent", flush=True)
        try:
            socket.create_connection(("192.0.2.2", 7), timeout=60).close()
            print("tcp7 connected", flush=True)
        except ConnectionRefusedError:
            print("tcp7 refused", flush=True)
        except OSError as e:
            print("tcp7 error %s" % e, flush=True)
        c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        c.settimeout(30)
        c.connect(("192.0.2.2", 5))
        c.send(b"to be rejected")
        try:
            c.recv(100)
            print("udp5 answered", flush=True)
        except OSError as e:
            print("udp5 error %s" % type(e).__name__, flush=True)
        for _ in range(5):
            u.sendto(b"p" * 1172, ("192.0.2.2", 11))  # 1200 bytes of IP
        print("udp11 sent", flush=True)
        print("peer done", flush=True)
    elif job == "scapy":
        conf.route.resync()
        r = sr1(IP(dst=GUEST) / TCP(sport=40007, dport=7, flags="S", seq=1000), timeout=20)
        ok = r is not None and TCP in r and (r[TCP].flags & 0x14) == 0x14 and r[TCP].ack == 1001
        print("scapy tcp7 %s" % ("reset" if ok else "no reset: %r" % r), flush=True)
        r = sr1(IP(dst=GUEST) / UDP(sport=40005, dport=5) / Raw(b"scapy to 5"), timeout=20)
        ok = (r is not None and ICMP in r and r[ICMP].type == 3 and r[ICMP].code == 13 and
              UDPerror in r and r[UDPerror].sport == 40005 and r[UDPerror].dport == 5)
        print("scapy udp5 %s" % ("code 13" if ok else "no code 13: %r" % r), flush=True)
    elif job == "ring":
        conf.route.resync()
        pings = [IP(dst=GUEST) / ICMP(id=0x5252, seq=k) / Raw(b"r" * k) for k in range(401)]
        send(pings, inter=0.004)
        print("ring sent %d" % len(pings), flush=True)
    elif job == "udp11":
        u11 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u11.sendto(b"q" * 1172, (GUEST, 11))
        u11.close()
        print("udp11 one", flush=True)
    elif job == "quit":
        break
"""


CASES = ("filter_on_linux_traffic", "policer_records", "scapy_verdicts", "log_ring_401",
         "replace_and_share")


def image(rootimage, work):
    tw.peer_image(rootimage, work, "dfwwire")


def rows(pcap, where, *fields):
    cmd = ["tshark", "-r", pcap, "-Y", where, "-T", "fields"]
    for f in fields:
        cmd += ["-e", f]
    out = subprocess.run(cmd, capture_output=True, text=True, check=False).stdout
    return [r.split("\t") for r in out.splitlines()]


def wire_errors(pcap):
    """What the guest put on the wire for each verdict."""
    errors = []
    guest = "ip.src == 192.0.2.2 && "
    replies = rows(pcap, guest + "icmp.type == 0", "icmp.seq")
    if len(replies) < 3:
        errors.append("%d echo replies from the guest, want 3" % len(replies))
    resets = rows(pcap, guest + "tcp.srcport == 7 && tcp.flags.reset == 1", "tcp.dstport")
    if not resets:
        errors.append("no reset from the guest's port 7")
    unreach = rows(pcap, guest + "icmp.type == 3", "icmp.code", "udp.dstport")
    codes = {(r[0], r[1]) for r in unreach if len(r) >= 2}
    if ("13", "5") not in codes:
        errors.append("no unreachable code 13 for port 5: %s" % unreach)
    if any(r[1] == "9" for r in unreach if len(r) >= 2):
        errors.append("the discarded port 9 was answered: %s" % unreach)
    # The three datagrams to 11 the policer let through find no socket.
    if sum(r == ["3", "11"] for r in unreach) != 3:
        errors.append("not three port unreachables for 11: %s" % unreach)
    if any(r[0] != "13" and r != ["3", "11"] for r in unreach):
        errors.append("an unreachable of another code: %s" % unreach)
    return errors


def main():
    jobs = {"dfwwire: ready": "traffic\n", "dfwwire: scapy": "scapy\n",
            "dfwwire: ring": "ring\n", "dfwwire: policed": "udp11\n"}
    _, lines, results, pcap = tw.run_with_peer("dfw_sys_wire", "dfwsw", PEER, image, jobs,
                                               wait_for="peer up")
    text = "\n".join(lines)
    errors = []
    if "dfwwire: done" not in text:
        errors.append("the guest's cases did not finish")
    errors += tw.case_errors(text, ["dfwwire." + c for c in CASES], len(CASES))
    alert = "FW: fxp0.0       D  udp 192.0.2.1 192.0.2.2 "
    if not any(l.startswith(alert) and l.endswith("     9") for l in lines):
        errors.append("no alert line for the discarded datagrams to port 9")
    for want in ("ping replies=3", "tcp7 refused", "peer done", "scapy tcp7 reset",
                 "scapy udp5 code 13", "ring sent 401"):
        if want not in results:
            errors.append("peer: no %r" % want)
    if results.count("udp11 one") != 2:
        errors.append("peer: %d single datagrams to 11, want 2" % results.count("udp11 one"))
    if os.path.exists(pcap):
        errors += wire_errors(pcap)
    else:
        errors.append("no pcap")
    return tw.report("dfw_sys_wire", lines, results, errors,
                     "accepted, discarded, reset, code 13, policed, counted, logged, alerted; "
                     "scapy's reset and code 13; 401 pings leave 400 records; "
                     "counters and the shared policer kept across a replacement and a delete")


if __name__ == "__main__":
    sys.exit(main())
