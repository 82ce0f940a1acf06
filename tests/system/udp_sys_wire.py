#!/usr/bin/env python3
"""UDP sockets of a user program against the host's Linux stack. Boots the
plain kernel with the system image (only the program udpwire, and
/etc/udpwire.peer) and fxp0 on a tap in a namespace of its own where Linux
is 192.0.2.1/24. The guest sends with socket-level IP options (record
route; a loose source route via Linux to 192.0.2.99); a socket of a new
route table without routes is refused Linux's datagram (ICMP port
unreachable, read by Linux's connected socket as ECONNREFUSED) while a
table-0 socket gets its own. Broadcasts reach Linux from the address of
the interface IP_MULTICAST_IF names (a second address of fxp0 too), and
a limited broadcast without an interface is refused (EHOSTUNREACH).
Linux floods a socket with the default receive buffer for 2 s: the
reader gets at least as many datagrams as its full buffer drops.
The options are read from the pcap with scapy. The operator's tools
(nettools) run in the same boot: ping gets Linux's replies, arp lists its
MAC, fxp0.0's counters move, nc's datagram reaches Linux's socket, and
nc moves a megabyte to Linux and half of one from it, byte for byte.

  udp_sys_wire.py --kernel K --rootimage ISO --work DIR
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tcp_sys_wire as tw  # noqa: E402  (the run with a peer in a namespace)

# Runs inside the namespace: a UDP socket on 7200 printing what comes, and
# the sender of the table case.
PEER = r"""
import socket, sys, threading, time
lock = threading.Lock()
def say(text):
    with lock:  # one line at a time from both threads
        sys.stdout.write(text + "\n")
        sys.stdout.flush()
rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rx.bind(("192.0.2.1", 7200))
def watch():
    while True:
        d, a = rx.recvfrom(2048)
        say("rx7200 %s:%d %s" % (a[0], a[1], d.decode("ascii", "replace")))
threading.Thread(target=watch, daemon=True).start()
# Broadcasts come to an unbound address only.
bx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
bx.bind(("", 7203))
def watch_bcast():
    while True:
        d, a = bx.recvfrom(2048)
        say("rx7203 %s:%d %s" % (a[0], a[1], d.decode("ascii", "replace")))
threading.Thread(target=watch_bcast, daemon=True).start()
# nettools' TCP transfers: a sink on 7210 saying how many bytes came, and
# a sender of 500000 pattern bytes (i mod 251) to the guest's nc -l.
tl = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
tl.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
tl.bind(("192.0.2.1", 7210))
tl.listen(1)
def sink():
    while True:
        c, _ = tl.accept()
        n, bad = 0, 0
        while True:
            d = c.recv(65536)
            if not d:
                break
            bad += sum(1 for i, b in enumerate(d) if b != (n + i) % 251)
            n += len(d)
        c.close()
        say("tcp7210 %d bytes %d wrong" % (n, bad))
threading.Thread(target=sink, daemon=True).start()
say("peer up")
for line in sys.stdin:
    job = line.strip()
    if job == "tables":
        c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        c.settimeout(20)
        c.connect(("192.0.2.2", 7001))
        c.send(b"linux 7001")
        try:
            c.recv(64)
            say("7001 answered")
        except ConnectionRefusedError:
            say("7001 refused")
        except socket.timeout:
            say("7001 timed out")
        socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"linux 7002",
                                                                ("192.0.2.2", 7002))
        say("sent 7002")
    elif job == "tcpsend":
        c = socket.create_connection(("192.0.2.2", 7211), timeout=20)
        c.sendall(bytes(i % 251 for i in range(500000)))
        c.close()
        say("sent tcp")
    elif job == "flood":
        f = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        data, sent, t0 = b"f" * 1472, 0, time.monotonic()
        while time.monotonic() - t0 < 2:
            for _ in range(64):
                try:
                    f.sendto(data, ("192.0.2.2", 7204)); sent += 1
                except OSError:
                    pass
        for _ in range(5):
            time.sleep(0.05); f.sendto(b"e", ("192.0.2.2", 7204))
        say("flooded %d" % sent)
    elif job == "quit":
        break
"""


def image(rootimage, work):
    # nettools too: ping, arp, ifconfig's counters and nc against Linux.
    tw.peer_image(rootimage, work, "udpwire", "udpwire,nettools")


NETTOOLS_CASES = 8  # the cases of tests/system/nettools.c


def option_rows(pcap):
    """The guest's datagrams by payload: (destination, option bytes)."""
    from scapy.all import rdpcap, IP, UDP  # the system python3 has scapy
    rows = {}
    for p in rdpcap(pcap):
        if IP in p and UDP in p and p[IP].src == "192.0.2.2":
            ip = p[IP]
            raw = bytes(ip)
            hl = ip.ihl * 4
            payload = raw[hl + 8:ip.len].decode("ascii", "replace")
            rows.setdefault(payload, (ip.dst, raw[20:hl].hex(), p[UDP].dport))
    return rows


def check_options(pcap):
    rows, errors = option_rows(pcap), []
    want = {"udp rr!": ("192.0.2.1", "0707040000000000", 7200),
            # The first hop is the destination, the final one in the slot.
            "udp lsrr!": ("192.0.2.1", "830704c000026300", 7201),
            "udp plain!": ("192.0.2.1", "", 7200)}
    for payload, w in want.items():
        if rows.get(payload) != w:
            errors.append("%r on the wire as %s, want %s" % (payload, rows.get(payload), w))
    if "other table" in rows:
        errors.append("the other table's datagram left the guest: %s" % (rows["other table"],))
    return errors


def main():
    _, lines, results, pcap = tw.run_with_peer("udp_sys_wire", "udpsw", PEER, image,
                                               {"udpwire: ready tables": "tables\n",
                                                "udpwire: ready flood": "flood\n",
                                                "nettools: ready tcp": "tcpsend\n"})
    text = "\n".join(lines)
    errors = tw.case_errors(text, ("udpwire.socket_options", "udpwire.other_table",
                                   "udpwire.broadcast", "udpwire.flood",
                                   "nettools.peer", "nettools.ping", "nettools.ifconfig"),
                            4 + NETTOOLS_CASES)
    if "7001 refused" not in results:
        errors.append("Linux's datagram to the other table's socket was not refused: %s"
                      % results)
    for want in ("rx7200 192.0.2.2:7002 table 0", "udp rr!", "udp plain!", "nettools says hi",
                 "tcp7210 1000000 bytes 0 wrong"):
        if not any(want in r for r in results):
            errors.append("Linux did not receive %r: %s" % (want, results))
    # The broadcasts, each from the address it should leave from.
    for src, payload in (("192.0.2.2", "udp bcast net!"), ("192.0.2.2", "udp bcast all!"),
                         ("192.0.2.9", "udp bcast second!"), ("192.0.2.2", "udp bcast conn!")):
        if not any(r.startswith("rx7203 %s:" % src) and r.endswith(payload) for r in results):
            errors.append("Linux did not receive %r from %s: %s" % (payload, src, results))
    if any("nowhere" in r for r in results):
        errors.append("a broadcast without an interface reached Linux: %s" % results)
    if os.path.exists(pcap):
        errors += check_options(pcap)
    else:
        errors.append("no pcap")
    return tw.report("udp_sys_wire", lines, results, errors,
                     "socket options on the wire and another table's socket checked")


if __name__ == "__main__":
    sys.exit(main())
