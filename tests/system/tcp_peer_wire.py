#!/usr/bin/env python3
"""A user program's TCP against the host's Linux stack in the ways people
meet it. Boots the plain kernel with the system image (only the program
tcppeer, and /etc/tcppeer.peer) and fxp0 on a tap in a namespace of its
own where Linux is 192.0.2.1/24.

Linux listens on 7401 (echo), 7404 (on the guest's word writes "abc" and aborts with linger
0), 7405 (reads "xy" in band and the urgent byte with MSG_OOB, and says
what it saw), 7407 (closes at once), 7408 (sends 2 MiB), 7409 (sends 200,000
bytes) and 7410 (a small buffer read only after 2 s); nothing listens on 7499, and
SYNs to 7498 are dropped by nftables. When the guest listens on 7402,
Linux connects with keepalive probes a second apart after a second of
silence (two unanswered ones end it) and waits for the guest's word; on
7403 it sends 400,000 bytes of a pattern into the guest, which leaves
them unread until its window is shut; on 7406 it reads what the guest
writes before it hears anything. When the guest says 7497 is closed, Linux
connects there (refused), and again under blackhole (no answer in 2 s).
When it says iif 7411, scapy sends SYNs from 198.51.100.7 (no route back
in the guest) to 7411 and 7412, and Linux then connects to 7411.

Checked with tshark: every guest segment's checksum is good; the guest's
keepalive probes on 7401 were answered by Linux and it answered Linux's
on 7402; the guest advertised a zero window on 7403 and opened it again;
the guest's first segment on 7406 is a full one; its SYN to 7408 asks
for window shift 7 and its windows there pass 1 MiB.

  tcp_peer_wire.py --kernel K --rootimage ISO --work DIR
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tcp_sys_wire as tw  # noqa: E402  (the run with a peer in a namespace)
import rtengine_wire as rw  # noqa: E402  (sh)

BULK = 400000

PEER = r"""
import errno, socket, struct, subprocess, sys, threading, time
H, G, BULK = "192.0.2.1", "192.0.2.2", %d
lock = threading.Lock()
def say(text):
    with lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()
def pattern(n):
    return bytes(((i * 13 + (i >> 11) + 5) & 0xff) for i in range(n))
def serve(port, fn, rcvbuf=0, timeout=30):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((H, port))
    s.listen(8)
    def loop():
        while True:
            c, _ = s.accept()
            c.settimeout(timeout)
            threading.Thread(target=fn, args=(c,), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()
def echo(c):
    try:
        while True:
            d = c.recv(65536)
            if not d:
                break
            c.sendall(d)
    except OSError as e:
        say("echo %%s" %% e)
    c.close()
def abort(c):
    # Waits for the guest's word: a reset sent the moment the connection
    # is accepted can beat the guest's connect() back to its caller, which
    # then rightly reports ECONNRESET instead of a connection.
    c.settimeout(30)
    c.recv(1)
    c.sendall(b"abc")
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()
    say("reset sent")
def bulk_out(c, n=2 << 20):
    try:
        c.sendall(pattern(n))
    except OSError as e:
        say("bulk_out %%s" %% e)
    c.close()
def late_reader(c):
    time.sleep(2)
    n = 0
    while True:
        d = c.recv(65536)
        if not d:
            break
        n += len(d)
    say("late_reader read %%d" %% n)
    c.close()
def close_at_once(c):
    c.close()
def urgent(c):
    inband = b""
    while len(inband) < 2:
        d = c.recv(2 - len(inband))
        if not d:
            break
        inband += d
    # With a timeout Python would wait for in-band data first.
    c.setblocking(False)
    oob, end = b"", time.monotonic() + 10
    while not oob and time.monotonic() < end:
        try:
            oob = c.recv(1, socket.MSG_OOB)
        except OSError as e:
            if e.errno not in (errno.EINVAL, errno.EAGAIN):
                raise
            time.sleep(0.05)
    c.settimeout(30)
    c.sendall(b"inband " + inband + b" urgent " + oob)
    c.close()
def keep_in():
    c = socket.socket()
    c.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE, 1)
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL, 1)
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT, 2)
    c.settimeout(30)
    try:
        c.connect((G, 7402))
        got = b""
        while len(got) < 5:
            d = c.recv(5 - len(got))
            if not d:
                break
            got += d
        say("keep_in %%s" %% ("ok" if got == b"still" else "read %%r" %% got))
    except OSError as e:
        say("keep_in %%s" %% e)
    c.close()
def closed(what):
    c = socket.socket()
    c.settimeout(2)
    try:
        c.connect((G, 7497))
        say("%%s connected" %% what)
    except ConnectionRefusedError:
        say("%%s refused" %% what)
    except socket.timeout:
        say("%%s timed out" %% what)
    except OSError as e:
        say("%%s %%s" %% (what, e))
    c.close()
def iif():
    from scapy.all import IP, TCP, send, conf
    conf.verb = 0
    for port in (7411, 7412):
        send(IP(src="198.51.100.7", dst=G) / TCP(sport=40000, dport=port, flags="S", seq=1000))
    time.sleep(1)
    try:
        c = socket.create_connection((G, 7411), timeout=10)
        c.sendall(b"ok")
        c.close()
        say("iif connected")
    except OSError as e:
        say("iif %%s" %% e)
def speak_first():
    c = socket.create_connection((G, 7406), timeout=30)
    n = 0
    try:
        while True:
            d = c.recv(65536)
            if not d:
                break
            n += len(d)
    except OSError as e:
        say("speak_first %%s" %% e)
    c.close()
    say("speak_first read %%d" %% n)
def zero_window():
    c = socket.create_connection((G, 7403), timeout=60)
    try:
        c.sendall(pattern(BULK))
        c.shutdown(socket.SHUT_WR)
        c.recv(1)
        say("zero_window sent")
    except OSError as e:
        say("zero_window %%s" %% e)
    c.close()
# SYNs to 7498 vanish: the guest's connect gets no answer at all.
subprocess.run(["nft", "-f", "-"], check=True, input=b"table inet tcppeer {\n chain in {\n"
               b"  type filter hook input priority 0; tcp dport 7498 drop\n }\n}\n")
# The keepalive case leaves its connection idle for 6 s of the guest's
# time, which a loaded host stretches to half a minute and more.
serve(7401, echo, timeout=300)
serve(7404, abort)
serve(7405, urgent)
serve(7407, close_at_once)
serve(7410, late_reader, rcvbuf=4096)
serve(7408, bulk_out)
serve(7409, lambda c: bulk_out(c, 200000))
say("peer up")
for line in sys.stdin:
    job = line.strip()
    if job == "iif":
        threading.Thread(target=iif).start()
    elif job in ("closed", "blackhole"):
        threading.Thread(target=closed, args=(job,)).start()
    elif job == "keep_in":
        threading.Thread(target=keep_in).start()
    elif job == "speak_first":
        threading.Thread(target=speak_first).start()
    elif job == "zero_window":
        threading.Thread(target=zero_window).start()
    elif job == "quit":
        break
""" % BULK


def image(rootimage, work):
    tw.peer_image(rootimage, work, "tcppeer")


def count(pcap, flt):
    r = rw.sh("tshark", "-r", pcap, "-o", "tcp.check_checksum:TRUE", "-Y", flt, "-T", "fields",
              "-e", "frame.number", check=False)
    return len(r.stdout.split())


def wire_errors(pcap):
    errors = []
    guest = "ip.src==192.0.2.2 && tcp"
    total = count(pcap, guest)
    bad = count(pcap, guest + " && tcp.checksum.status==0")
    print("| %d guest segments on the wire" % total)
    if total < 20:
        errors.append("only %d guest segments on the wire" % total)
    if bad:
        errors.append("%d guest segments with a bad checksum" % bad)
    for what, flt, least in (
            ("the guest's keepalive probes", guest + " && tcp.dstport==7401 && "
             "tcp.analysis.keep_alive", 3),
            ("Linux's answers to them", "ip.src==192.0.2.1 && tcp.srcport==7401 && "
             "tcp.analysis.keep_alive_ack", 3),
            ("the guest's answers to Linux's probes", guest + " && tcp.srcport==7402 && "
             "tcp.analysis.keep_alive_ack", 2),
            ("the guest's zero window", guest + " && tcp.srcport==7403 && "
             "tcp.window_size_value==0", 1),
            ("the guest's window update", guest + " && tcp.srcport==7403 && "
             "tcp.analysis.window_update", 1),
            ("the guest's SYN asking for shift 7", guest + " && tcp.dstport==7408 && "
             "tcp.flags.syn==1 && tcp.options.wscale.shift==7", 1),
            ("the guest's windows above 1 MiB", guest + " && tcp.dstport==7408 && "
             "tcp.window_size > 1048576", 1)):
        n = count(pcap, flt)
        print("| %s: %d" % (what, n))
        if n < least:
            errors.append("%s: %d on the wire, at least %d expected" % (what, n, least))
    # Linux's window in the ACK that completes the handshake is scaled
    # (by 2^10 here): taken unscaled, it let only its field's few bytes
    # out before Linux's next segment.
    r = rw.sh("tshark", "-r", pcap, "-Y", guest + " && tcp.srcport==7406 && tcp.len>0", "-T",
              "fields", "-e", "tcp.len", check=False)
    sizes = [int(x) for x in r.stdout.split()]
    print("| the guest's first segments speaking first: %s" % sizes[:4])
    if not sizes or sizes[0] < 1000:
        errors.append("the guest's first segment speaking first carried %s bytes, not a full one"
                      % (sizes[0] if sizes else "no"))
    return errors


def main():
    jobs = {"tcppeer: listening 7402": "keep_in\n", "tcppeer: listening 7403": "zero_window\n",
            "tcppeer: listening 7406": "speak_first\n", "tcppeer: closed 7497": "closed\n",
            "tcppeer: blackhole 7497": "blackhole\n", "tcppeer: iif 7411": "iif\n"}
    _, lines, results, pcap = tw.run_with_peer("tcp_peer_wire", "tcppeer", PEER, image, jobs,
                                               wait_for="peer up")
    text = "\n".join(lines)
    cases = ("info", "send_to", "refused", "closed_port", "iif_check", "connect_timeout",
             "keep_out", "keep_in", "zero_window", "big_window", "small_window", "reset_in",
             "linger_wait", "late_write", "urgent_out", "speak_first")
    errors = tw.case_errors(text, ["tcppeer." + c for c in cases], len(cases))
    for want in ("keep_in ok", "zero_window sent", "reset sent", "speak_first read 20000",
                 "closed refused", "blackhole timed out", "late_reader read 20000",
                 "iif connected"):
        if want not in results:
            errors.append("peer: no %r" % want)
    if os.path.exists(pcap):
        errors += wire_errors(pcap)
    else:
        errors.append("no pcap")
    return tw.report("tcp_peer_wire", lines, results, errors,
                     "TCP_INFO, connect timeouts, keepalives, zero, 4 MiB and 2 KiB windows, "
                     "resets, the interface check, a lingering close, urgent data and a "
                     "server speaking first with Linux")


if __name__ == "__main__":
    sys.exit(main())
