#!/usr/bin/env python3
"""The network data path under load: the plain kernel with the system
image (only the program netbench), fxp0 on a tap in a namespace where
Linux is 192.0.2.1, which drives the guest over a control connection and
keeps the time. Rows, in one run:
  TCP into the guest and out of it, 64 MiB each, checked byte for byte
  (into the guest RUNS times: none may collapse);
  UDP out of the guest (the best rate the NIC carries out), then UDP
  into it at 0.5x, 1x and 4x what it takes, and a flood (then 15 MB/s,
  1x and the flood again with the socket's default receive buffer);
  TCP out of the guest at 0, 0.1, 1 and 5 % loss (nftables drops Linux's
  input from the tap in the namespace);
  with --userimage, RDP between two guests of the default image over the
  TNP relay, clean and with 8 % drops, duplicates and reordering.
Each row: goodput, resends (the sender's), retransmission time-outs,
and drops by place (NIC no-buffer and no-resource, send queue, netisr
queue, socket buffer full). The same transfers between two Linux
namespaces over a veth pair, with the same nftables loss, are the
context rows.

  net_kbench.py --kernel K --rootimage ISO --work DIR [--userimage ISO] [--smoke]
                [--only ROW,...] [--runs N] [--pin Q,P[,C]]
  (--smoke: small sizes, for ctest; rates not judged; --only: just these
  rows: tcp_in, tcp_in.mss500, tcp_out.LOSS, udp_out, udp_in (the ramp and
  its multiples), linux (the context rows), rdp)
  (--pin Q,P[,C]: while the guest runs, QEMU's threads on host CPU Q, the
  peer on P and the capture on C (default P), by taskset. Unpinned, or
  with QEMU's threads on two CPUs, QEMU's network thread handles a flood
  beside the guest's processor thread and the guest gets far less done:
  the flood rows then measure QEMU as much as the guest; bench/README.md.)
"""
import os
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
import tcp_sys_wire as tw  # noqa: E402  (the run with a peer in a namespace)
import rtengine_wire as rw  # noqa: E402
sys.path.insert(0, HERE)
import kbench  # noqa: E402

SMOKE = "--smoke" in sys.argv
if SMOKE:
    sys.argv.remove("--smoke")
USER_IMAGE = None
if "--userimage" in sys.argv:
    i = sys.argv.index("--userimage")
    USER_IMAGE = sys.argv[i + 1]
    del sys.argv[i:i + 2]
ONLY = None
if "--only" in sys.argv:
    i = sys.argv.index("--only")
    ONLY = sys.argv[i + 1].split(",")
    del sys.argv[i:i + 2]
PIN = None
if "--pin" in sys.argv:
    i = sys.argv.index("--pin")
    PIN = sys.argv[i + 1].split(",")
    del sys.argv[i:i + 2]
    if len(PIN) not in (2, 3) or not all(c.isdigit() for c in PIN):
        sys.exit("net_kbench: --pin takes Q,P or Q,P,C (host CPU numbers)")
RUNS_ARG = None
if "--runs" in sys.argv:
    i = sys.argv.index("--runs")
    RUNS_ARG = int(sys.argv[i + 1])
    del sys.argv[i:i + 2]
MIB = 1 << 20
BULK = 2 * MIB if SMOKE else 64 * MIB
RUNS = RUNS_ARG or (1 if SMOKE else 10)
LOSS = ((0, BULK), (0.1, BULK), (1, BULK // 4), (5, BULK // 32))
UDP_SECS = 1 if SMOKE else 3
# The guest's whole plan (run_with_peer's --timeout), as long as a loaded
# machine needs.
if "--timeout" not in sys.argv:
    sys.argv += ["--timeout", str(kbench.patience(600))]

# The peer: runs the plan against the guest (or, with "linux" as its first
# argument, against another namespace at 192.0.2.2) and prints one "row"
# line per measurement.
PEER = r"""
import json, os, socket, subprocess, sys, threading, time
BULK, RUNS, LOSS, UDP_SECS, ONLY = %r, %r, %r, %r, %r
def want(name):
    return ONLY is None or name in ONLY
G, H, SIZE = "192.0.2.2", "192.0.2.1", 1472
LINUX = len(sys.argv) > 1 and sys.argv[1] == "linux"
PAT = bytes(range(251)) * (65536 // 251 + 2)
def say(t):
    sys.stdout.write(t + "\n"); sys.stdout.flush()
def listener(port):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((H, port)); s.listen(4)
    return s
HAVE_NFT = any(os.access(os.path.join(d, "nft"), os.X_OK) for d in ("/usr/sbin", "/sbin", "/usr/bin"))
def nft(loss_in):
    if not HAVE_NFT:
        return
    subprocess.run(["nft", "delete", "table", "inet", "benchloss"], capture_output=True)
    if loss_in <= 0:
        return
    n = int(round(loss_in * 100))
    rules = ("table inet benchloss {\n chain i {\n  type filter hook input priority 0;\n"
             "  meta l4proto tcp numgen random mod 10000 < %%d counter drop\n }\n}\n" %% n)
    subprocess.run(["nft", "-f", "-"], input=rules.encode(), check=True)
def nft_dropped():
    r = subprocess.run(["nft", "list", "table", "inet", "benchloss"], capture_output=True, text=True)
    for w in r.stdout.split("packets")[1:]:
        return int(w.split()[0])
    return 0
def linux_counters():
    got = {}
    for path in ("/proc/net/snmp", "/proc/net/netstat"):
        lines = open(path).read().splitlines()
        for a, b in zip(lines[::2], lines[1::2]):
            k, v = a.split(), b.split()
            for x, y in zip(k[1:], v[1:]):
                got[k[0] + x] = int(y)
    return {"resends": got.get("Tcp:RetransSegs", 0), "timeouts": got.get("TcpExt:TCPTimeouts", 0)}
class Guest:
    def __init__(self):
        s = listener(7300)
        self.c, _ = s.accept()
        self.f = self.c.makefile("r")
    def send(self, line):
        self.c.sendall((line + "\n").encode())
    def readline(self):
        return self.f.readline()
    def cmd(self, line):
        self.send(line)
        return self.readline().split()
    def stats(self):
        w = self.cmd("stats")
        return {w[i]: int(w[i + 1]) for i in range(1, len(w) - 1, 2)}
def delta(a, b):
    return {k: b[k] - a.get(k, 0) for k in b}
def pattern_ok(d, off):
    o = off %% 251
    return d == PAT[o:o + len(d)]
# Linux-to-Linux: a sink and a source in the other namespace, run by
# ip netns exec from here with the same protocol the guest speaks.
class Other:
    def __init__(self, ns):
        self.p = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, "-u", "-c", OTHER],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    def send(self, line):
        self.p.stdin.write(line + "\n"); self.p.stdin.flush()
    def readline(self):
        return self.p.stdout.readline()
    def cmd(self, line):
        self.send(line)
        return self.readline().split()
    def stats(self):
        w = self.cmd("stats")
        return {w[i]: int(w[i + 1]) for i in range(1, len(w) - 1, 2)}
def tcp_in(g, ls, n):
    # Linux sends; the guest reads and checks.
    t = threading.Thread(target=lambda: r.append(g.cmd("tcp_in %%d" %% n)))
    r = []
    t.start()
    c, _ = ls.accept()
    c.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    t0 = time.monotonic()
    off = 0
    while off < n:
        k = min(65536, n - off)
        c.sendall(PAT[off %% 251:off %% 251 + k]); off += k
    c.close()
    t.join()
    return r[0], time.monotonic() - t0
def tcp_out(g, ls, n):
    t = threading.Thread(target=lambda: r.append(g.cmd("tcp_out %%d" %% n)))
    r = []
    t.start()
    c, _ = ls.accept()
    got, ok, t0 = 0, True, None
    while True:
        d = c.recv(65536)
        if not d:
            break
        if t0 is None:
            t0 = time.monotonic()
        ok = ok and pattern_ok(d, got)
        got += len(d)
    t1 = time.monotonic()
    c.close()
    t.join()
    return got, ok, t1 - t0, r[0]
def udp_out(g, n):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    u.bind((H, 7305)); u.settimeout(5)
    t = threading.Thread(target=lambda: g.cmd("udp_out %%d" %% n)); t.start()
    k, t0, t1 = 0, None, None
    try:
        while True:
            d = u.recv(65536)
            if len(d) == SIZE:
                t1 = time.monotonic(); t0 = t0 or t1; k += 1
            elif k:
                break
    except socket.timeout:
        pass
    t.join(); u.close()
    return k, (t1 - t0) if t0 and t1 > t0 else 1e-9
def udp_in(g, rate, secs, cmd="udp_in"):
    # Offered at rate datagrams a second (0: as fast as Linux sends).
    g.send(cmd)
    assert g.readline().strip() == "ready"
    b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    data = b"u" * SIZE
    t0 = time.monotonic(); sent = 0
    while True:
        now = time.monotonic() - t0
        if now >= secs:
            break
        due = int(now * rate) if rate else sent + 64
        while sent < due:
            try:
                b.sendto(data, (G, 7304)); sent += 1
            except OSError:
                break
    for _ in range(5):
        time.sleep(0.05); b.sendto(b"e", (G, 7304))
    w = g.readline().split()
    got = int(w[1])
    if len(w) > 5 and w[3] != "1":
        say("udp_in ended by %%s (errno %%s)" %% (w[3], w[5]))
    return sent, got
def row(name, secs, nbytes, resends, timeouts, st, extra=""):
    drops = " ".join("%%s %%d" %% (k, st.get(k, 0)) for k in
                     ("rx_nobuf", "rx_resource", "rx_rnr", "tx_qdrops", "isr_drop",
                      "udp_fullsock", "rcv_pack_after_win", "rcv_mem_drop"))
    say("row %%s mbs %%.2f resends %%d timeouts %%d %%s %%s" %% (
        name, nbytes / secs / 1e6 if secs > 0 else 0, resends, timeouts, drops, extra))
def plan(g):
    li, lo = listener(7301), listener(7302)
    for i in range(RUNS if want("tcp_in") else 0):
        s0, l0 = g.stats(), linux_counters()
        r, secs = tcp_in(g, li, BULK)
        st, lx = delta(s0, g.stats()), delta(l0, linux_counters())
        row("tcp_in.%%d" %% i, secs, BULK, lx["resends"], lx["timeouts"], st,
            "check %%s mss %%s segs %%d throttled %%d" %% (r[3], r[5], st.get("rcv_pack", 0),
                                                   st.get("rx_throttled", 0)))
    # A peer with small segments: a whole window is more frames than the
    # NIC's 128 receive areas.
    li.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 500)
    if want("tcp_in.mss500"):
        s0, l0 = g.stats(), linux_counters()
        r, secs = tcp_in(g, li, BULK // 2)
        st, lx = delta(s0, g.stats()), delta(l0, linux_counters())
        row("tcp_in.mss500", secs, BULK // 2, lx["resends"], lx["timeouts"], st,
            "check %%s segs %%d throttled %%d" %% (r[3], st.get("rcv_pack", 0), st.get("rx_throttled", 0)))
    for loss, n in LOSS:
        if not want("tcp_out.%%s" %% loss):
            continue
        if loss and not HAVE_NFT:
            say("skipped tcp_out.%%s: no nft" %% loss)
            continue
        nft(loss)
        s0 = g.stats()
        got, ok, secs, r = tcp_out(g, lo, n)
        st = delta(s0, g.stats())
        row("tcp_out.%%s" %% loss, secs, got, st["rexmit_pack"], st["rexmt_timeouts"], st,
            "check %%s mss %%s segs %%d dropped %%d sack_rexmits %%d recoveries %%d lost %%d" %% (
                "ok" if ok and got == n else "bad", r[4], st.get("snd_pack", 0), nft_dropped(),
                st.get("sack_rexmits", 0), st.get("sack_recovery", 0), st.get("lost_rexmits", 0)))
    nft(0)
    if want("udp_out"):
        s0 = g.stats()
        k, secs = udp_out(g, 20000 if BULK > 4 << 20 else 2000)
        row("udp_out", secs, k * SIZE, 0, 0, delta(s0, g.stats()), "datagrams %%d" %% k)
    if not want("udp_in"):
        g.send("quit")
        return
    # What the guest takes: the most it delivered over a ramp of paced
    # offers (an offer far above it may deliver much less: livelock).
    cap = 100
    def udp_row(name, rate, cmd="udp_in"):
        s0 = g.stats()
        sent, got = udp_in(g, rate, UDP_SECS, cmd)
        st = delta(s0, g.stats())
        row(name, UDP_SECS, got * SIZE, 0, 0, st,
            "offered %%d delivered %%d throttled %%d daemon %%d/%%d cpu %%s" %% (
                sent, got, st.get("rx_throttled", 0), st.get("daemon_ip", 0),
                st.get("daemon_sleeps", 0),
                "/".join(str(st.get(k, 0)) for k in ("cp_user", "cp_sys", "cp_intr", "cp_idle"))))
        return got
    for mbs in (2, 5, 10, 15, 20):
        got = udp_row("udp_in.%%dMB" %% mbs, mbs * 1e6 / SIZE)
        cap = max(cap, got / UDP_SECS)
    for x in (0.5, 1, 4):
        udp_row("udp_in.%%sx" %% x, cap * x)
    udp_row("udp_in.flood", 0)
    # The same reader with the socket's default receive buffer.
    udp_row("udp_in.15MB.defbuf", 15e6 / SIZE, "udp_in default")
    udp_row("udp_in.1x.defbuf", cap, "udp_in default")
    udp_row("udp_in.flood.defbuf", 0, "udp_in default")
    g.send("quit")
say("peer up")
if LINUX:
    plan(Other(sys.argv[2]))
else:
    plan(Guest())
say("plan done")
for line in sys.stdin:
    if line.strip() == "quit":
        break
"""

# The other Linux namespace's half for the context rows: it answers the
# guest's commands on stdin (tcp_in/tcp_out/udp_in/udp_out/stats).
OTHER = r"""
import socket, sys, time
H, SIZE = "192.0.2.1", 1472
PAT = bytes(range(251)) * (65536 // 251 + 2)
def counters():
    got = {}
    for path in ("/proc/net/snmp", "/proc/net/netstat"):
        lines = open(path).read().splitlines()
        for a, b in zip(lines[::2], lines[1::2]):
            k, v = a.split(), b.split()
            for x, y in zip(k[1:], v[1:]):
                got[k[0] + x] = int(y)
    return got
def out(t):
    sys.stdout.write(t + "\n"); sys.stdout.flush()
def conn(port):
    for _ in range(100):
        try:
            return socket.create_connection((H, port))
        except OSError:
            time.sleep(0.05)
for line in sys.stdin:
    w = line.split()
    if w[0] == "tcp_in":
        n, got, ok = int(w[1]), 0, True
        c = conn(7301)
        while True:
            d = c.recv(65536)
            if not d:
                break
            o = got % 251
            ok = ok and d == PAT[o:o + len(d)]
            got += len(d)
        c.close()
        out("tcp_in %d %d %s mss %d" % (n, got, "ok" if ok and got == n else "bad", 1460))
    elif w[0] == "tcp_out":
        n, off = int(w[1]), 0
        c = conn(7302)
        while off < n:
            k = min(65536, n - off)
            c.sendall(PAT[off % 251:off % 251 + k]); off += k
        c.shutdown(socket.SHUT_WR); c.recv(1); c.close()
        out("tcp_out %d %d mss %d" % (n, off, 1460))
    elif w[0] == "udp_out":
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(int(w[1])):
            u.sendto(b"u" * SIZE, (H, 7305))
        for _ in range(5):
            time.sleep(0.05); u.sendto(b"e", (H, 7305))
        out("udp_out %s" % w[1])
    elif w[0] == "udp_in":
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if len(w) < 2:
            u.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
        u.bind(("192.0.2.2", 7304)); u.settimeout(3)
        out("ready")
        got = 0
        try:
            while True:
                d = u.recv(65536)
                if len(d) == SIZE:
                    got += 1
                elif got:
                    break
        except socket.timeout:
            pass
        u.close()
        out("udp_in %d" % got)
    elif w[0] == "stats":
        c = counters()
        out("stats rexmit_pack %d rexmt_timeouts %d udp_fullsock %d snd_pack %d rcv_pack %d" % (
            c.get("Tcp:RetransSegs", 0), c.get("TcpExt:TCPTimeouts", 0),
            c.get("Udp:RcvbufErrors", 0), c.get("Tcp:OutSegs", 0), c.get("Tcp:InSegs", 0)))
    else:
        break
"""


def image(rootimage, work):
    tw.peer_image(rootimage, work, "netbench")


def parse_rows(lines):
    rows = []
    for l in lines:
        if not l.startswith("row "):
            continue
        w = l.split()
        rows.append((w[1], {w[i]: w[i + 1] for i in range(2, len(w) - 1, 2)}))
    return rows


def linux_context():
    """The same plan between two namespaces over a veth pair."""
    a, b = "nbla%d" % os.getpid(), "nblb%d" % os.getpid()
    for ns in (a, b):
        rw.sh("ip", "netns", "add", ns)
    try:
        va, vb = "nbva%d" % (os.getpid() % 100000), "nbvb%d" % (os.getpid() % 100000)
        rw.sh("ip", "link", "add", va, "netns", a, "type", "veth", "peer", "name", vb,
              "netns", b)
        for ns, dev, addr in ((a, va, "192.0.2.1/24"), (b, vb, "192.0.2.2/24")):
            rw.sh("ip", "-n", ns, "addr", "add", addr, "dev", dev)
            rw.sh("ip", "-n", ns, "link", "set", dev, "up")
            rw.sh("ip", "-n", ns, "link", "set", "lo", "up")
        script = (PEER % (BULK, RUNS, LOSS, UDP_SECS, ONLY)).replace(
            '"-c", OTHER]', '"-c", OTHER_SRC]').replace("import json,", "OTHER_SRC = %r\nimport json," % OTHER, 1)
        r = subprocess.run(["ip", "netns", "exec", a, sys.executable, "-u", "-c", script, "linux", b],
                           input="quit\n", capture_output=True, text=True,
                           timeout=kbench.patience(1800))
        return parse_rows(r.stdout.splitlines()), r.stderr
    finally:
        for ns in (a, b):
            rw.sh("ip", "netns", "del", ns, check=False)


def show(title, rows):
    print("bench: %s" % title)
    print("bench:   %-19s %8s %8s %8s  %s" % ("row", "MB/s", "resends", "timeouts",
                                              "drops: nic nobuf/noarea/rnr, sendq, netisr, "
                                              "sockbuf, reass"))
    for name, r in rows:
        drops = "%s/%s/%s %s %s %s %s" % (r.get("rx_nobuf", "-"), r.get("rx_resource", "-"),
                                          r.get("rx_rnr", "-"), r.get("tx_qdrops", "-"),
                                          r.get("isr_drop", "-"),
                                          int(r.get("udp_fullsock", 0)) +
                                          int(r.get("rcv_pack_after_win", 0)),
                                          r.get("rcv_mem_drop", "-"))
        extra = " ".join("%s %s" % (k, r[k]) for k in ("segs", "dropped", "recoveries", "lost",
                                                        "offered", "delivered", "throttled",
                                                        "daemon", "cpu",
                                                        "check") if k in r)
        print("bench:   %-19s %8s %8s %8s  %s  %s" % (name, r["mbs"], r["resends"], r["timeouts"],
                                                    drops, extra))


def descendants(root):
    children = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(d))
    out, todo = [], [root]
    while todo:
        for c in children.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


def pinner(stop):
    """--pin: each new process of the run onto its CPU (threads a process
    starts later keep its CPU)."""
    q, p = PIN[0], PIN[1]
    c = PIN[2] if len(PIN) > 2 else p
    seen = set()
    while not stop.is_set():
        for pid in descendants(os.getpid()):
            if pid in seen:
                continue
            try:
                with open("/proc/%d/cmdline" % pid) as f:
                    argv = f.read().split("\0")
            except OSError:
                continue
            exe = os.path.basename(argv[0])
            cpu = (q if exe.startswith("qemu-system") else c if exe == "tcpdump" else
                   p if exe.startswith("python") else None)
            if cpu is None:
                continue
            seen.add(pid)
            subprocess.run(["taskset", "-a", "-p", "-c", cpu, str(pid)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        stop.wait(0.1)


def main():
    peer = PEER % (BULK, RUNS, LOSS, UDP_SECS, ONLY)
    t0 = time.monotonic()
    stop = threading.Event()
    if PIN is not None:
        threading.Thread(target=pinner, args=(stop,), daemon=True).start()
    try:
        _, lines, results, _ = tw.run_with_peer("net_kbench", "netbn", peer, image, {},
                                                wait_for="peer up")
    finally:
        stop.set()
    rows = parse_rows(results)
    errors = tw.case_errors("\n".join(lines), ("netbench.serve",), passed=1)
    if "plan done" not in results:
        errors.append("the plan did not finish")
    errors += ["%s: not byte-exact" % n for n, r in rows if r.get("check", "ok") != "ok"]
    if errors:
        return tw.report("net_kbench", lines, results, errors, "")
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    show("net_kbench%s: fxp0 to Linux over a tap (load %s at the start, %d s%s)" %
         (" (smoke sizes)" if SMOKE else "", load, time.monotonic() - t0,
          ", pinned " + ",".join(PIN) if PIN else ""), rows)
    ctx, err = linux_context() if ONLY is None or "linux" in ONLY else ([], None)
    if err is None:
        pass
    elif ctx:
        show("net_kbench: Linux to Linux over a veth pair, same loss (context)", ctx)
    else:
        print("bench: net_kbench: no Linux context rows (%s)" % err.strip()[-200:])
    return rdp_rows()


def rdp_rows():
    """RDP between two guests of the default image over the TNP relay,
    clean and with 8 % drops, duplicates and reordering (rdpxfer)."""
    if USER_IMAGE is None or (ONLY is not None and "rdp" not in ONLY):
        return 0
    kernel = sys.argv[sys.argv.index("--kernel") + 1]
    work = os.path.join(sys.argv[sys.argv.index("--work") + 1], "rdp")
    print("bench: net_kbench: RDP between two guests of the default image over the TNP relay")
    r = subprocess.run([sys.executable, os.path.join(HERE, "..", "tests", "user", "rdp_guests.py"),
                        "--boot", os.path.join(HERE, "..", "tools", "boot.sh"), "--kernel", kernel,
                        "--image", USER_IMAGE, "--work", work, "--records",
                        "128" if SMOKE else "2048", "--bench",
                        "--boot-wait", str(kbench.patience(300))],
                       capture_output=True, text=True, timeout=kbench.patience(1800))
    for l in r.stdout.splitlines():
        if l.startswith("bench:") or l.startswith("FAIL"):
            print(l)
    return r.returncode


if __name__ == "__main__":
    sys.exit(main())
