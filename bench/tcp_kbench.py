#!/usr/bin/env python3
"""TCP beside UDP over one path: the plain kernel with the system image
(only the program tcpbench), fxp0 on a tap in a namespace where Linux is
192.0.2.1. In one run: TCP bulk out and in beside a 1472-byte UDP blast
each way (the path's ceiling), then connections per second (connect, a
byte each way, close) beside UDP request-response transactions per
second. The bulk out runs again with net.inet.tcp.mssdflt at 1460 (a connection
takes its segment size from its route's MTU, so the two should match). Times are the host's (the guest's clock drifts under load). The
guest's retransmitted segments during the bulk out (snd_rexmit_pack) and
tshark's retransmissions after the first second of that transfer are
printed beside the rates. Fails unless every transfer completed intact.

  tcp_kbench.py --kernel K --rootimage ISO --work DIR [--smoke]
  (--smoke: small sizes, for ctest; its rates are not judged)
"""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
import kbench  # noqa: E402
import tcp_sys_wire as tw  # noqa: E402  (the run with a peer in a namespace)

SMOKE = "--smoke" in sys.argv
if SMOKE:
    sys.argv.remove("--smoke")
SIZES = (262144, 200, 10, 20) if SMOKE else (8 << 20, 5000, 200, 1000)
# The guest's whole run (run_with_peer's --timeout) and the peer's wait on
# the control line, as long as a loaded machine needs.
if "--timeout" not in sys.argv:
    sys.argv += ["--timeout", str(kbench.patience(600))]
CONTROL_WAIT = kbench.patience(900)

PEER = r"""
import socket, sys, threading, time
BYTES, COUNT, CONNS, ROUNDS = %d, %d, %d, %d
H, G, SIZE = "192.0.2.1", "192.0.2.2", 1472
def say(t):
    sys.stdout.write(t + "\n"); sys.stdout.flush()
def listener(port):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((H, port)); s.listen(64)
    return s
def udp(port):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    u.bind((H, port))
    return u
def control():
    s = listener(7200)
    c, _ = s.accept()
    c.sendall(b"%%d %%d %%d %%d\n" %% (BYTES, COUNT, CONNS, ROUNDS))
    c.settimeout(%d)
    say("control %%s" %% c.recv(16).decode().strip())
def sink():
    s = listener(7201)
    for tag in ("", "_1460"):
        c, _ = s.accept()
        n, t0 = 0, None
        while True:
            d = c.recv(65536)
            if not d:
                break
            if t0 is None:
                t0 = time.monotonic()
            n += len(d)
        say("tcp_out%%s %%d %%.4f" %% (tag, n, time.monotonic() - t0))
        c.close()
def source():
    s = listener(7202)
    c, _ = s.accept()
    t0 = time.monotonic()
    c.sendall(b"s" * BYTES)
    c.shutdown(socket.SHUT_WR)
    c.recv(1)
    say("tcp_in %%d %%.4f" %% (BYTES, time.monotonic() - t0))
    c.close()
def udp_sink():
    u = udp(7203)
    n, t0, t1 = 0, None, None
    while True:
        d = u.recv(65536)
        if len(d) == SIZE:
            t1 = time.monotonic()
            if t0 is None:
                t0 = t1
            n += 1
        elif n:
            break
    say("udp_out %%d %%.4f" %% (n, t1 - t0))
def udp_source():
    u = udp(7205)
    _, peer = u.recvfrom(16)
    b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    t0 = time.monotonic()
    for _ in range(COUNT):
        b.sendto(b"u" * SIZE, (G, 7204))
    for _ in range(5):
        time.sleep(0.05)
        b.sendto(b"e", (G, 7204))
    got = int(u.recv(32).split()[1])
    # Up to the last datagram the guest could have taken, not the markers.
    say("udp_in %%d %%.4f" %% (got, time.monotonic() - t0 - 0.25))
def echo_conns():
    s = listener(7206)
    t0 = None
    for i in range(CONNS):
        c, _ = s.accept()
        if t0 is None:
            t0 = time.monotonic()
        c.sendall(c.recv(1))
        c.recv(1)
        c.close()
    say("conn_rate %%d %%.4f" %% (CONNS, time.monotonic() - t0))
def udp_echo():
    u = udp(7207)
    t0, n = None, 0
    while n < ROUNDS:
        d, a = u.recvfrom(16)
        if t0 is None:
            t0 = time.monotonic()
        u.sendto(d, a)
        n += 1
    say("udp_rr %%d %%.4f" %% (n, time.monotonic() - t0))
for f in (control, sink, source, udp_sink, udp_source, echo_conns, udp_echo):
    threading.Thread(target=f, daemon=True).start()
say("peer up")
for line in sys.stdin:
    if line.strip() == "quit":
        break
""" % (SIZES + (CONTROL_WAIT,))


def image(rootimage, work):
    tw.peer_image(rootimage, work, "tcpbench")


def late_retransmissions(pcap):
    """tshark's retransmissions of the bulk out after its first second."""
    # The first transfer's segments only (the second uses another port).
    first = subprocess.run(["tshark", "-r", pcap, "-Y", "tcp.dstport == 7201", "-T", "fields",
                            "-e", "tcp.srcport"], capture_output=True, text=True,
                           check=False).stdout.split()
    if not first:
        return None
    rows = subprocess.run(["tshark", "-r", pcap, "-Y", "tcp.dstport == 7201 && tcp.srcport == %s"
                           % first[0], "-T", "fields",
                           "-e", "frame.time_relative", "-e", "tcp.analysis.retransmission",
                           "-e", "tcp.analysis.fast_retransmission"],
                          capture_output=True, text=True, check=False).stdout.splitlines()
    rows = [r.split("\t") for r in rows if r.strip()]
    if not rows:
        return None
    t0 = float(rows[0][0])
    return sum(1 for r in rows if float(r[0]) > t0 + 1 and any(x.strip() for x in r[1:]))


def main():
    _, lines, results, pcap = tw.run_with_peer("tcp_kbench", "tcpbn", PEER, image, {},
                                               wait_for="peer up")
    text = "\n".join(lines)
    got = {}
    for r in results:
        m = re.match(r"(tcp_out|tcp_out_1460|tcp_in|udp_out|udp_in|conn_rate|udp_rr) (\d+) ([\d.]+)$",
                     r)
        if m:
            got[m.group(1)] = (int(m.group(2)), float(m.group(3)))
    errors = tw.case_errors(text, ("tcpbench.bench",), passed=1)
    need = ("tcp_out", "tcp_out_1460", "tcp_in", "udp_out", "udp_in", "conn_rate", "udp_rr")
    errors += ["no %s figure from the host" % k for k in need if k not in got]
    if "tcp_out" in got and got["tcp_out"][0] != SIZES[0]:
        errors.append("the host read %d of %d bytes" % (got["tcp_out"][0], SIZES[0]))
    if errors:
        return tw.report("tcp_kbench", lines, results, errors, "")
    mb = lambda k, size=1: got[k][0] * size / got[k][1] / 1e6
    rex = re.search(r"tcpbench: tcp_out \d+ rexmit_pack (\d+)", text)
    late = late_retransmissions(pcap) if os.path.exists(pcap) else None
    print("bench: tcp_kbench%s: fxp0 to Linux over a tap, host-timed" %
          (" (smoke sizes)" if SMOKE else ""))
    print("bench:   bulk     TCP MB/s   UDP 1472 MB/s   TCP/UDP")
    for way in ("out", "in"):
        t, u = mb("tcp_" + way), mb("udp_" + way, 1472)
        print("bench:   %-4s   %9.2f   %13.2f   %6.2f" % (way, t, u, t / u))
    t = mb("tcp_out_1460")
    print("bench:   out at net.inet.tcp.mssdflt 1460: %.2f MB/s, %.2f of UDP" %
          (t, t / mb("udp_out", 1472)))
    c, r = got["conn_rate"][0] / got["conn_rate"][1], got["udp_rr"][0] / got["udp_rr"][1]
    print("bench:   connections/s %.1f, UDP transactions/s %.1f, ratio %.2f" % (c, r, c / r))
    print("bench:   bulk out: guest snd_rexmit_pack %s, tshark retransmissions after 1 s %s" %
          (rex.group(1) if rex else "?", "?" if late is None else late))
    return 0


if __name__ == "__main__":
    sys.exit(main())
