#!/usr/bin/env python3
"""Raw IP sockets and IP options of user programs against the host's Linux
stack. Boots the plain kernel with the system image (only the program
rawwire, and /etc/rawwire.peer) and fxp0 on a tap in a namespace of its
own where Linux is 192.0.2.1/24. The guest pings Linux from a raw ICMP
socket; when it says it is ready, Linux sends a protocol-89 packet that
two protocol-89 sockets and a protocol-0 one must get; the guest's own
header and a built one with record route are read by Linux's raw socket
(the own header sent to an unknown neighbour takes its address: that
neighbour is asked for and Linux never reads it);
Linux's datagram to 239.1.2.3 reaches a joined guest UDP socket, whose
IGMP report and leave tshark decodes; the guest's datagram to the group,
sent by IP_MULTICAST_IF, reaches a Linux member.
Then Linux's option table (OPTION_ROWS): echo requests to the guest with
two record routes, a record route's pointer 3, a timestamp at overflow 15
and one at 14, a timestamp flag 2, a router alert of length 3, a loose and
a strict source route while sourceroute is 0; the guest's parameter problems and
their pointers, the failed source route and the one answered echo are
read from the pcap. With sourceroute 1 a loose and a strict source route
through the guest to Linux leave the guest toward 192.0.2.1 with the
guest's address recorded (pointer 8); with option_rate 0 three option packets go
unanswered.
Checked with tshark: every ICMP and IP header checksum of the guest is
good.

  raw_sys_wire.py --kernel K --rootimage ISO --work DIR
"""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tcp_sys_wire as tw  # noqa: E402  (the run with a peer in a namespace)

# Runs inside the namespace: a protocol-89 raw socket printing what comes,
# and the sender of the guest's job.
PEER = r"""
import socket, sys, threading
rx = socket.socket(socket.AF_INET, socket.SOCK_RAW, 89)
def watch():
    while True:
        d = rx.recv(2048)
        hl = (d[0] & 0xf) * 4
        print("rx89 tos=%d ttl=%d id=%d hl=%d opt=%s data=%s" % (
            d[1], d[8], d[4] << 8 | d[5], hl, d[20:hl].hex(),
            d[hl:].decode("ascii", "replace")), flush=True)
threading.Thread(target=watch, daemon=True).start()
# A member of 239.1.2.3 on tap0 printing the group's datagrams.
member = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
member.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
member.bind(("239.1.2.3", 4243))
member.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                  socket.inet_aton("239.1.2.3") + socket.inet_aton("192.0.2.1"))
def listen():
    while True:
        d, a = member.recvfrom(2048)
        print("rxgroup from=%s data=%s" % (a[0], d.decode("ascii", "replace")), flush=True)
threading.Thread(target=listen, daemon=True).start()
print("peer up", flush=True)
for line in sys.stdin:
    job = line.strip()
    if job == "send89":
        tx = socket.socket(socket.AF_INET, socket.SOCK_RAW, 89)
        tx.sendto(b"linux says89", ("192.0.2.2", 0))
        print("sent89", flush=True)
    elif job == "sendmcast":
        import time
        tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("192.0.2.1"))
        for _ in range(3):
            tx.sendto(b"linux group!", ("239.1.2.3", 4242))
            time.sleep(0.5)
        print("sentmcast", flush=True)
    elif job in ("igmpreport", "igmpquery", "igmpgroupquery"):
        import struct
        def csum(b):
            s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
            while s >> 16:
                s = (s & 0xffff) + (s >> 16)
            return ~s & 0xffff
        if job == "igmpreport":
            typ, code, group, dst = 0x16, 0, "239.1.2.5", "239.1.2.5"
        elif job == "igmpquery":
            typ, code, group, dst = 0x11, 0, "0.0.0.0", "224.0.0.1"
        else:
            typ, code, group, dst = 0x11, 10, "239.1.2.6", "239.1.2.6"
        msg = bytes([typ, code, 0, 0]) + socket.inet_aton(group)
        msg = msg[:2] + struct.pack("!H", csum(msg)) + msg[4:]
        tx = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_IGMP)
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("192.0.2.1"))
        tx.sendto(msg, (dst, 0))
        print("sent " + job, flush=True)
    elif job in ("options", "sourceroute", "rate"):
        import struct, time
        def csum(b):
            if len(b) % 2:
                b += b"\0"
            s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
            while s >> 16:
                s = (s & 0xffff) + (s >> 16)
            return ~s & 0xffff
        def echo(ident, opts):
            icmp = struct.pack("!BBHHH", 8, 0, 0, ident, 1) + b"opts"
            icmp = icmp[:2] + struct.pack("!H", csum(icmp)) + icmp[4:]
            hl = 20 + len(opts)
            ip = struct.pack("!BBHHHBBH4s4s", 0x40 | hl // 4, 0, hl + len(icmp), ident, 0, 64,
                             1, 0, socket.inet_aton("192.0.2.1"), socket.inet_aton("192.0.2.2"))
            ip = ip[:10] + struct.pack("!H", csum(ip + opts)) + ip[12:]
            # As a frame: Linux's own output would act on a source route.
            guest = next(l.split()[3] for l in open("/proc/net/arp")
                         if l.split()[0] == "192.0.2.2")
            own = open("/sys/class/net/tap0/address").read().strip()
            eth = bytes.fromhex(guest.replace(":", "") + own.replace(":", "")) + b"\x08\x00"
            tx = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
            tx.bind(("tap0", 0))
            tx.send(eth + ip + opts + icmp)
        for ident, opts in OPTIONS[job]:
            echo(ident, bytes.fromhex(opts))
            time.sleep(0.1)
        print("sent " + job, flush=True)
    elif job == "quit":
        break
"""

# Linux's echo requests with options: (ICMP identifier, option bytes,
# what the guest answers: ("pp", pointer) a parameter problem pointing at
# that byte of the IP header, ("unreach", code), "echo" a reply, None
# nothing). The pointers are worked out here from the option layout.
RR = "07070400000000"
OPTION_ROWS = {
    "options": [
        (0x5101, RR + RR + "0000", ("pp", 20 + 7)),        # second record route
        (0x5102, "07070300000000" + "00", ("pp", 22)),     # record-route pointer 3
        (0x5103, "440809f000000000", ("pp", 23)),          # no room, overflow 15
        (0x5104, "4408050200000000", ("pp", 23)),          # timestamp flag 2
        (0x5105, "94030000", ("pp", 21)),                  # router alert length 3
        (0x5106, "830704c0000201" + "00", ("unreach", 5)),  # source route, sourceroute 0
        (0x5107, "440809e000000000", "echo"),               # overflow 14 -> 15
        (0x510c, "890704c0000201" + "00", ("unreach", 5)),  # strict, sourceroute 0
    ],
    "sourceroute": [(0x5108, "830704c0000201" + "00", None),
                    (0x510d, "890704c0000201" + "00", None)],
    "rate": [(0x5109 + i, RR + "00", None) for i in range(3)],
}
PEER = PEER.replace("for ident, opts in OPTIONS[job]:",
                    "for ident, opts in %r[job]:" % {
                        k: [(i, o) for i, o, _ in v] for k, v in OPTION_ROWS.items()})


def image(rootimage, work):
    tw.peer_image(rootimage, work, "rawwire")


def checksums(pcap):
    """Every guest IPv4 header and ICMP message has a good sum."""
    out = subprocess.run(["tshark", "-r", pcap, "-o", "ip.check_checksum:TRUE",
                          "-Y", "ip.src == 192.0.2.2",
                          "-T", "fields", "-e", "ip.proto", "-e", "ip.checksum.status",
                          "-e", "icmp.checksum.status"],
                         capture_output=True, text=True, check=False).stdout
    errors, icmp = [], 0
    for row in out.splitlines():
        f = row.split("\t") + ["", "", ""]
        # Status 0 is a bad sum (1 good, 2 not checked).
        if f[1] == "0":
            errors.append("guest IP header sum bad: %s" % row)
        if f[0] == "1":
            icmp += 1
            if f[2] == "0":
                errors.append("guest ICMP sum bad: %s" % row)
    if icmp < 3:
        errors.append("%d guest ICMP messages in the pcap, want 3" % icmp)
    return errors


def rewritten(pcap):
    """The header sent to 192.0.2.123 asks for that neighbour."""
    out = subprocess.run(["tshark", "-r", pcap, "-Y",
                          "arp.opcode == 1 && arp.src.proto_ipv4 == 192.0.2.2 && "
                          "arp.dst.proto_ipv4 == 192.0.2.123",
                          "-T", "fields", "-e", "frame.number"],
                         capture_output=True, text=True, check=False).stdout
    return [] if out.split() else ["no request for 192.0.2.123 after the rewritten send"]


def igmp_rows(pcap):
    """The join's two version-2 reports to the group (at once and after its
    random delay) and the leave to 224.0.0.2,
    each with the router-alert option, as tshark decodes them."""
    out = subprocess.run(["tshark", "-r", pcap, "-Y", "igmp && ip.src == 192.0.2.2",
                          "-T", "fields", "-e", "igmp.type", "-e", "igmp.maddr", "-e", "ip.dst",
                          "-e", "ip.hdr_len", "-e", "ip.ttl"],
                         capture_output=True, text=True, check=False).stdout
    rows = [r.split("\t") for r in out.splitlines()]
    def seen(t, dst, count=1, group="239.1.2.3"):
        return sum(len(r) >= 5 and int(r[0], 0) == t and r[1] == group and r[2] == dst
                   and r[3] == "24" and r[4] == "1" for r in rows) >= count
    errors = []
    if not seen(0x16, "239.1.2.3", 2):
        errors.append("not two version-2 reports for 239.1.2.3 from the guest: %s" % rows)
    if not seen(0x17, "224.0.0.2"):
        errors.append("no leave for 239.1.2.3 to 224.0.0.2 from the guest: %s" % rows)
    # Linux reported 239.1.2.5 last: no leave; a version-1 querier: 0x12.
    if seen(0x17, "224.0.0.2", 1, "239.1.2.5"):
        errors.append("the guest left 239.1.2.5 though Linux reported it last: %s" % rows)
    if not seen(0x12, "239.1.2.6", 2, "239.1.2.6"):
        errors.append("not two version-1 reports for 239.1.2.6 after Linux's general and "
                      "group queries: %s" % rows)
    if seen(0x17, "224.0.0.2", 1, "239.1.2.6"):
        errors.append("the guest left 239.1.2.6 with a version-1 querier present: %s" % rows)
    return errors


def option_rows(pcap):
    """The guest's answers to Linux's option table, read from the pcap with
    a decoder of its own (scapy's raw bytes, the ICMP layout by hand)."""
    from scapy.all import rdpcap, Ether  # noqa: E402
    answers = {}        # identifier -> list of (type, code, pointer)
    forwarded = []      # (ip option bytes) of packets the guest sent to Linux
    for pkt in rdpcap(pcap):
        raw = bytes(pkt)
        if len(raw) < 34 or raw[12:14] != b"\x08\x00":
            continue
        ip = raw[14:]
        hl = (ip[0] & 0xf) * 4
        icmp = ip[hl:]
        if ip[9] != 1 or len(icmp) < 8:
            continue
        t, c = icmp[0], icmp[1]
        # Only the guest sends an echo request to 192.0.2.1 (Linux's own
        # go to the guest): a forwarded one keeps Linux's source.
        if t == 8 and ip[16:20] == bytes([192, 0, 2, 1]) and hl > 20:
            forwarded.append((int.from_bytes(icmp[4:6], "big"), ip[20:hl].hex()))
            continue
        if ip[12:16] != bytes([192, 0, 2, 2]):
            continue
        if t in (3, 12) and len(icmp) >= 8 + 20:
            q = icmp[8:]
            qhl = (q[0] & 0xf) * 4
            if len(q) >= qhl + 8:
                ident = int.from_bytes(q[qhl + 4:qhl + 6], "big")
                answers.setdefault(ident, []).append((t, c, icmp[4]))
        elif t == 0:
            answers.setdefault(int.from_bytes(icmp[4:6], "big"), []).append((0, 0, None))
    errors = []
    for job, rows in OPTION_ROWS.items():
        for ident, opts, want in rows:
            got = answers.get(ident, [])
            if want is None:
                ok = not got
            elif want == "echo":
                ok = got == [(0, 0, None)]
            elif want[0] == "pp":
                ok = got == [(12, 0, want[1])]
            else:
                ok = [(t, c) for t, c, _ in got] == [(3, want[1])]
            if not ok:
                errors.append("option row %#x (%s): got %r, want %r" % (ident, opts, got, want))
    # The source routes through the guest: recorded 192.0.2.2, pointer 8.
    for ident, kind in ((0x5108, "83"), (0x510d, "89")):
        if (ident, kind + "0708c0000202" + "00") not in forwarded:
            errors.append("source route %s not forwarded toward Linux: %r" % (kind, forwarded))
    return errors


def main():
    jobs = {"rawwire: ready 89": "send89\n", "rawwire: ready mcast": "sendmcast\n",
            "rawwire: ready report": "igmpreport\n", "rawwire: ready query": "igmpquery\n",
            "rawwire: ready group query": "igmpgroupquery\n",
            "rawwire: ready options": "options\n", "rawwire: ready sourceroute": "sourceroute\n",
            "rawwire: ready rate": "rate\n"}
    _, lines, results, pcap = tw.run_with_peer("raw_sys_wire", "rawsw", PEER, image, jobs)
    text = "\n".join(lines)
    errors = tw.case_errors(text, ("rawwire." + c for c in (
        "ping", "from_linux", "to_linux", "mcast_from_linux", "mcast_to_linux",
        "igmp_from_linux", "options_from_linux", "sourceroute_from_linux",
        "option_rate_from_linux")), 9)
    rx = [r for r in results if r.startswith("rx89 ")]
    if not any(r == "rxgroup from=192.0.2.2 data=guest group!" for r in results):
        errors.append("Linux's member of 239.1.2.3 did not get the guest's datagram: %s" % [
            r for r in results if r.startswith("rxgroup")])
    if not any("tos=16 ttl=7 id=4660 hl=20" in r and "data=hdrincl!" in r for r in rx):
        errors.append("Linux did not read the guest's own header: %s" % rx)
    if any("data=rewrite!" in r for r in rx):
        errors.append("a header sent to an unresolved neighbour kept Linux's address: %s" % rx)
    # Linux records its own address in the slot (pointer 8) on delivery.
    if not any(re.search(r"tos=32 ttl=64 id=\d+ hl=28 opt=0707(04000000|08c0000201)00 "
                         r"data=options!$", r) for r in rx):
        errors.append("Linux did not read the built header with record route: %s" % rx)
    if os.path.exists(pcap):
        errors += checksums(pcap)
        errors += rewritten(pcap)
        errors += igmp_rows(pcap)
        errors += option_rows(pcap)
    else:
        errors.append("no pcap")
    return tw.report("raw_sys_wire", lines, results, errors,
                     "ping, delivery from Linux and both header forms to Linux checked")


if __name__ == "__main__":
    sys.exit(main())
