#!/usr/bin/env python3
"""The data path against Linux at modest sizes (bench/net_kbench.py has
the full ones): the program netbench with fxp0 on a tap in a namespace
where Linux is 192.0.2.1.
- ARP: the moment the console says the address is set, Linux asks for it
  (a raw frame every 100 ms); the first request must be answered.
- TCP in and out, checked byte for byte, loss-free: no retransmission
  time-out, no drop on the guest's receive path.
- A window of one segment: Linux clamps its window to one full segment;
  the guest sends each at once (no persist time-out).
- 1 % loss on the guest's output (nftables in the namespace; skipped
  without nft): every byte arrives, the guest recovers by fast
  retransmit and SACK, and the pcap's resends after a silence of a second
  or more (time-outs) are at most one in ten of the losses plus one.

  net_data_wire.py --kernel K --rootimage ISO --work DIR
"""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tcp_sys_wire as tw  # noqa: E402
import rtengine_wire as rw  # noqa: E402

BULK = 8 << 20
LOSSY = 2 << 20
ONE_SEG = 256 << 10

PEER = r"""
import os, socket, struct, subprocess, sys, threading, time
BULK, LOSSY, ONE_SEG = %d, %d, %d
H, G = "192.0.2.1", "192.0.2.2"
PAT = bytes(range(251)) * (65536 // 251 + 2)
def say(t):
    sys.stdout.write(t + "\n"); sys.stdout.flush()
def arp_probe():
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0806))
    s.bind(("tap0", 0)); s.settimeout(0.1)
    mac = open("/sys/class/net/tap0/address").read().strip()
    me = bytes.fromhex(mac.replace(":", ""))
    req = (b"\xff" * 6 + me + b"\x08\x06" + struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + me +
           socket.inet_aton(H) + b"\0" * 6 + socket.inet_aton(G))
    # The first request alone, with time for a loaded guest to answer it:
    # a slow answer is still an answer to it (more requests would make it
    # pass for an answer to a later one); then more, 100 ms apart.
    for i in range(30):
        s.send(req)
        t = time.monotonic() + (10.0 if i == 0 else 0.1)
        while time.monotonic() < t:
            try:
                f = s.recv(100)
            except socket.timeout:
                continue
            if len(f) >= 42 and f[20:22] == b"\0\2" and f[28:32] == socket.inet_aton(G):
                say("arp answered request %%d" %% (i + 1))
                return
    say("arp unanswered")
def nft(loss):
    subprocess.run(["nft", "delete", "table", "inet", "wireloss"], capture_output=True)
    if loss:
        rules = ("table inet wireloss {\n chain i {\n  type filter hook input priority 0;\n"
                 "  tcp dport 7302 numgen random mod 1000 < %%d counter drop\n }\n}\n" %% int(loss * 10))
        subprocess.run(["nft", "-f", "-"], input=rules.encode(), check=True)
def nft_dropped():
    r = subprocess.run(["nft", "list", "table", "inet", "wireloss"], capture_output=True, text=True)
    w = r.stdout.split("packets")
    return int(w[1].split()[0]) if len(w) > 1 else 0
def listener(port):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((H, port)); s.listen(4)
    return s
class Guest:
    def __init__(self, s):
        self.c, _ = s.accept()
        self.f = self.c.makefile("r")
    def cmd(self, line):
        self.c.sendall((line + "\n").encode())
        return self.f.readline().split()
    def stats(self):
        w = self.cmd("stats")
        return {w[i]: int(w[i + 1]) for i in range(1, len(w) - 1, 2)}
def delta(a, b):
    return " ".join("%%s %%d" %% (k, b[k] - a[k]) for k in b)
def tcp_in(g, ls, n):
    r = []
    t = threading.Thread(target=lambda: r.append(g.cmd("tcp_in %%d" %% n))); t.start()
    c, _ = ls.accept()
    off = 0
    while off < n:
        k = min(65536, n - off)
        c.sendall(PAT[off %% 251:off %% 251 + k]); off += k
    c.close(); t.join()
    return " ".join(r[0])
def tcp_out(g, ls, n, clamp=0):
    r = []
    t = threading.Thread(target=lambda: r.append(g.cmd("tcp_out %%d" %% n))); t.start()
    c, _ = ls.accept()
    if clamp:
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_WINDOW_CLAMP, clamp)
    got, ok = 0, True
    while True:
        d = c.recv(clamp or 65536)
        if not d:
            break
        o = got %% 251
        ok = ok and d == PAT[o:o + len(d)]
        got += len(d)
    c.close(); t.join()
    return "%%d %%s" %% (got, "ok" if ok and got == n else "bad")
def plan():
    s = listener(7300)
    li, lo = listener(7301), listener(7302)
    g = Guest(s)
    s0 = g.stats()
    say(tcp_in(g, li, BULK))
    say("tcp_out %%s" %% tcp_out(g, lo, BULK))
    s1 = g.stats()
    say("clean " + delta(s0, s1))
    say("one_seg %%s" %% tcp_out(g, lo, ONE_SEG, clamp=1448))
    s2 = g.stats()
    say("one_seg_stats " + delta(s1, s2))
    have_nft = subprocess.run(["which", "nft"], capture_output=True).returncode == 0
    if have_nft:
        nft(1)
        say("lossy %%s dropped %%d" %% (tcp_out(g, lo, LOSSY), nft_dropped()))
        nft(0)
        say("lossy_stats " + delta(s2, g.stats()))
    else:
        say("lossy skipped: no nft")
    g.c.sendall(b"quit\n")
    say("plan done")
threading.Thread(target=plan, daemon=True).start()
say("peer up")
for line in sys.stdin:
    if line.strip() == "arp":
        threading.Thread(target=arp_probe, daemon=True).start()
    elif line.strip() == "quit":
        break
""" % (BULK, LOSSY, ONE_SEG)


def image(rootimage, work):
    tw.peer_image(rootimage, work, "netbench")


def fields(line):
    w = line.split()
    return {w[i]: int(w[i + 1]) for i in range(1, len(w) - 1, 2)}


def pcap_timeouts(pcap, port):
    """The guest's resends on the last connection to port that follow a
    second or more of its silence on that connection (timer resends)."""
    r = rw.sh("tshark", "-r", pcap, "-Y", "ip.src==192.0.2.2 && tcp.dstport==%d" % port,
              "-T", "fields", "-e", "frame.time_relative", "-e", "tcp.srcport", "-e",
              "tcp.analysis.retransmission", check=False)
    rows = [l.split("\t") for l in r.stdout.splitlines() if l.strip()]
    if not rows:
        return None, None
    last = rows[-1][1]
    rows = [x for x in rows if x[1] == last]
    timeouts = fast = 0
    for prev, cur in zip(rows, rows[1:]):
        if len(cur) > 2 and cur[2].strip():
            if float(cur[0]) - float(prev[0]) >= 1.0:
                timeouts += 1
            else:
                fast += 1
    return timeouts, fast


def main():
    jobs = {"rtcfg: add address fxp0.0 inet 192.0.2.2/24: ok": "arp\n"}
    _, lines, results, pcap = tw.run_with_peer("net_data_wire", "netdw", PEER, image, jobs,
                                               wait_for="peer up")
    text = "\n".join(lines)
    errors = tw.case_errors(text, ("netbench.serve",), passed=1)
    got = {r.split()[0]: r for r in results if r.strip()}
    if "plan done" not in results:
        errors.append("the plan did not finish")
    if got.get("arp") != "arp answered request 1":
        errors.append("the first ARP request after the address was set: %s" %
                      got.get("arp", "no probe"))
    if got.get("tcp_in", "").split()[1:4] != [str(BULK), str(BULK), "ok"]:
        errors.append("TCP into the guest: %s" % got.get("tcp_in"))
    if got.get("tcp_out") != "tcp_out %d ok" % BULK:
        errors.append("TCP out of the guest: %s" % got.get("tcp_out"))
    if "clean" in got:
        c = fields(got["clean"])
        for k in ("rexmt_timeouts", "rx_nobuf", "rx_resource", "isr_drop",
                  "rcv_pack_after_win"):
            if c.get(k, 0) != 0:
                errors.append("loss-free: %s %d" % (k, c[k]))
    if got.get("one_seg") != "one_seg %d ok" % ONE_SEG:
        errors.append("one-segment window: %s" % got.get("one_seg"))
    if fields(got.get("one_seg_stats", "x")).get("persist_timeouts", 1) != 0:
        errors.append("a one-segment window waited for the persist timer: %s" %
                      got.get("one_seg_stats"))
    if "lossy" in got and "skipped" not in got["lossy"]:
        w = got["lossy"].split()
        drops = int(w[-1])
        st = fields(got.get("lossy_stats", "x"))
        timeouts, fast = pcap_timeouts(pcap, 7302) if os.path.exists(pcap) else (None, None)
        print("| 1 %% loss: %d dropped, guest recoveries %s, time-outs %s; pcap: %s fast, "
              "%s after a silence" % (drops, st.get("sack_recovery"), st.get("rexmt_timeouts"),
                                      fast, timeouts))
        if w[1:3] != [str(LOSSY), "ok"]:
            errors.append("TCP out under loss: %s" % got["lossy"])
        limit = drops // 10 + 1
        if drops == 0 or not st.get("sack_recovery"):
            errors.append("no loss recovered by SACK (%d dropped)" % drops)
        if st.get("rexmt_timeouts", 0) > limit or timeouts is None or timeouts > limit:
            errors.append("%s/%s time-outs for %d losses" % (st.get("rexmt_timeouts"),
                                                             timeouts, drops))
    return tw.report("net_data_wire", lines, results, errors,
                     "ARP, TCP both ways, one-segment window, loss recovery")


if __name__ == "__main__":
    sys.exit(main())
