#!/usr/bin/env python3
"""TCP between user programs of the guest and the host's Linux stack. Boots
the plain kernel with the system image (only the program tcpwire, and
/etc/tcpwire.peer) and fxp0 on a tap in a namespace of its own where
Linux is 192.0.2.1/24; every frame is written by filter-dump.

The host runs an echo listener on 7001 (the guest's cases out and
many_out connect to it). When the guest says it listens on 7002, the host
sends 1 MiB of its own pattern there and checks the echo byte for byte;
on 7003 it opens 200 connections at once, each sending a record and
checking it comes back. With --loss, netem drops and reorders on the tap
while the bulk cases run, and the guest's SACK and reassembly counters
must move. Checked with tshark: every guest segment's checksum is good.

  tcp_sys_wire.py --kernel K --rootimage ISO --work DIR [--loss]
"""
import argparse
import hashlib
import os
import re
import select
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.append(os.path.join(HERE, "..", "kernel"))
import run as sysrun  # noqa: E402  (the system tests' image selection)
import rtengine_wire as rw  # noqa: E402  (the namespace, sh, tshark fields)
from patience import patience  # noqa: E402  (boot limits that grow with the load)

BULK = 1 << 20
MANY = 200

# Runs inside the namespace: the echo listener and the clients the guest's
# lines start. Prints one result line per job.
PEER = r"""
import socket, struct, sys, threading
BULK, MANY = %d, %d
def pattern(n):
    return bytes(((i * 13 + (i >> 11) + 5) & 0xff) for i in range(n))
def serve():
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("192.0.2.1", 7001)); s.listen(256)
    print("listening", flush=True)
    while True:
        c, _ = s.accept()
        threading.Thread(target=echo, args=(c,), daemon=True).start()
def echo(c):
    while True:
        d = c.recv(65536)
        if not d:
            break
        c.sendall(d)
    c.close()
def bulk_in():
    data = pattern(BULK)
    c = socket.create_connection(("192.0.2.2", 7002), timeout=60)
    t = threading.Thread(target=lambda: (c.sendall(data), c.shutdown(socket.SHUT_WR)))
    t.start()
    got = bytearray()
    while True:
        d = c.recv(65536)
        if not d:
            break
        got += d
    t.join(); c.close()
    print("bulk_in %%s %%d" %% ("ok" if bytes(got) == data else "bad", len(got)), flush=True)
def many_in():
    socks, good = [], 0
    # The guest echoes one connection at a time: each sends its record at
    # once, and all stay open until every answer is read.
    for i in range(MANY):
        c = socket.socket(); c.settimeout(90)
        c.connect(("192.0.2.2", 7003)); socks.append(c)
        c.sendall(b"conn %%03d\n" %% i); c.shutdown(socket.SHUT_WR)
    for i, c in enumerate(socks):
        got = b""
        while True:
            d = c.recv(100)
            if not d:
                break
            got += d
        good += got == b"conn %%03d\n" %% i
        c.close()
    print("many_in %%d" %% good, flush=True)
def listener(port):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("192.0.2.1", port)); s.listen(8)
    return s
def urgent():
    s = listener(7010)
    while True:
        c, _ = s.accept()
        c.sendall(b"ab"); c.send(b"!", socket.MSG_OOB)
        c.settimeout(30)
        try:
            c.recv(10)
        except OSError:
            pass
        c.close()
def reset_watch():
    # The guest's reset is sent once: a lossy link may drop it. A quiet
    # second makes this side send a byte, which the guest (its connection
    # gone) answers with another reset; an orderly close still reads EOF.
    s = listener(7011)
    while True:
        c, _ = s.accept()
        c.settimeout(1)
        what = "error timed out"
        try:
            for _ in range(30):
                try:
                    if not c.recv(10):
                        what = "eof"
                        break
                except socket.timeout:
                    c.send(b"?")
        except (ConnectionResetError, BrokenPipeError):
            what = "reset"
        except OSError as e:
            what = "error %%s" %% e
        print("linger_reset %%s" %% what, flush=True)
        c.close()
def md5sig(s, key):
    sa = struct.pack("<HH4s120x", socket.AF_INET, 0, socket.inet_aton("192.0.2.2"))
    s.setsockopt(socket.IPPROTO_TCP, 14, sa + struct.pack("<BBHI80s", 0, 0, len(key), 0, key))
def signed_echo():
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    md5sig(s, KEY)
    s.bind(("192.0.2.1", 7020)); s.listen(4)
    while True:
        c, _ = s.accept()
        threading.Thread(target=echo, args=(c,), daemon=True).start()
def md5_in():
    c = socket.socket(); md5sig(c, KEY); c.settimeout(30)
    c.connect(("192.0.2.2", 7021))
    c.sendall(b"signed in"); c.shutdown(socket.SHUT_WR)
    got = b""
    while True:
        d = c.recv(100)
        if not d:
            break
        got += d
    print("md5_in %%s" %% ("ok" if got == b"signed in" else "bad"), flush=True)
def md5_wrong():
    c = socket.socket(); md5sig(c, b"another-key"); c.settimeout(3)
    try:
        c.connect(("192.0.2.2", 7022))
        print("md5_wrong connected", flush=True)
    except OSError:
        print("md5_wrong refused", flush=True)
KEY = b"kestova-md5-key"
threading.Thread(target=serve, daemon=True).start()
threading.Thread(target=signed_echo, daemon=True).start()
threading.Thread(target=urgent, daemon=True).start()
threading.Thread(target=reset_watch, daemon=True).start()
for line in sys.stdin:
    job = line.strip()
    if job == "bulk_in":
        threading.Thread(target=bulk_in).start()
    elif job == "many_in":
        threading.Thread(target=many_in).start()
    elif job == "md5_in":
        threading.Thread(target=md5_in).start()
    elif job == "md5_wrong":
        threading.Thread(target=md5_wrong).start()
    elif job == "quit":
        break
""" % (BULK, MANY)


# With --loss the guest's NIC is not on the tap itself: QEMU sends its
# frames as UDP datagrams to this relay in the namespace, which passes
# them to and from tap0, dropping some and holding some back behind the
# next (the host kernel has no netem). Prints its counts when told to stop.
RELAY = r"""
import fcntl, os, random, select, socket, struct, sys
qport, rport, loss, reorder = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
tap = os.open("/dev/net/tun", os.O_RDWR)
fcntl.ioctl(tap, 0x400454ca, struct.pack("16sH", b"tap0", 0x0002 | 0x1000))
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind(("127.0.0.1", rport))
rng = random.Random(11)
held = {"in": None, "out": None}
count = {"dropped": 0, "reordered": 0, "frames": 0}
def ip_tcp(f):
    return len(f) > 34 and f[12:14] == b"\x08\x00" and f[23] == 6
def emit(way, f, send):
    count["frames"] += 1
    if ip_tcp(f) and rng.random() < loss:
        count["dropped"] += 1
        return
    if ip_tcp(f) and held[way] is None and rng.random() < reorder:
        held[way] = f
        count["reordered"] += 1
        return
    send(f)
    if held[way] is not None:
        send(held[way]); held[way] = None
to_tap = lambda f: os.write(tap, f)
to_qemu = lambda f: u.sendto(f, ("127.0.0.1", qport))
print("relay up", flush=True)
while True:
    r, _, _ = select.select([tap, u, sys.stdin], [], [], 0.2)
    if sys.stdin in r:
        break
    if tap in r:
        emit("in", os.read(tap, 65536), to_qemu)
    if u in r:
        emit("out", u.recv(65536), to_tap)
    if not r:
        for way, send in (("in", to_qemu), ("out", to_tap)):
            if held[way] is not None:
                send(held[way]); held[way] = None
print("relay %(frames)d frames %(dropped)d dropped %(reordered)d reordered" % count, flush=True)
"""
QPORT, RPORT = 47011, 47012


def check_signatures(pcap):
    """Every segment between the signed ports carries an RFC 2385 digest
    that this script computes itself from the frame and the key."""
    from scapy.all import rdpcap, IP, TCP, raw  # noqa: E402
    errors, seen = [], 0
    for p in rdpcap(pcap):
        if IP not in p or TCP not in p:
            continue
        t = p[TCP]
        if 7020 not in (t.sport, t.dport) and 7021 not in (t.sport, t.dport):
            continue
        sig = [o for o in t.options if o[0] in ("MD5", 19)]
        if not sig:
            errors.append("segment %s:%d -> %s:%d without a signature" %
                          (p[IP].src, t.sport, p[IP].dst, t.dport))
            continue
        ip, seg = p[IP], raw(t)
        hl = (seg[12] >> 4) * 4
        tlen = ip.len - ip.ihl * 4
        pseudo = socket.inet_aton(ip.src) + socket.inet_aton(ip.dst) + struct.pack("!BBH", 0, 6, tlen)
        hdr = seg[:16] + b"\0\0" + seg[18:20]
        want = hashlib.md5(pseudo + hdr + seg[hl:tlen] + b"kestova-md5-key").digest()
        got = sig[0][1]
        seen += 1
        if got != want:
            errors.append("bad signature on %s:%d -> %s:%d" %
                          (ip.src, t.sport, ip.dst, t.dport))
    if seen == 0:
        errors.append("no signed segments in the pcap")
    print("| %d signed segments checked" % seen)
    return errors[:5]


def image(rootimage, work):
    peer_image(rootimage, work, "tcpwire")


def boot(kernel, ns, work, pcap, timeout, peer, relayed, jobs=None):
    netdev = "tap,id=n0,ifname=tap0,script=no,downscript=no"
    if relayed:
        netdev = ("dgram,id=n0,local.type=inet,local.host=127.0.0.1,local.port=%d,"
                  "remote.type=inet,remote.host=127.0.0.1,remote.port=%d" % (QPORT, RPORT))
    cmd = ["ip", "netns", "exec", ns, rw.QEMU, "-M", "pc", "-m", "128", "-display", "none",
           "-serial", "stdio", "-monitor", "none", "-no-reboot", "-nodefaults",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", kernel, "-append", "vfs.root.mountfrom=cd9660:/dev/md0",
           "-initrd", "root.iso type=md_image", "-rtc", "base=2020-01-01T00:00:00",
           "-netdev", netdev,
           "-device", "i82559er,netdev=n0,mac=%s" % rw.GUEST_MAC,
           "-object", "filter-dump,id=f0,netdev=n0,file=%s" % pcap]
    proc = subprocess.Popen(cmd, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
    lines, buf, deadline = [], b"", time.monotonic() + timeout
    if jobs is None:
        jobs = {"tcpwire: listening 7002": "bulk_in\n", "tcpwire: listening 7003": "many_in\n",
                "tcpwire: listening 7021": "md5_in\n", "tcpwire: listening 7022": "md5_wrong\n"}
    try:
        while time.monotonic() < deadline:
            r, _, _ = select.select([proc.stdout], [], [], 0.5)
            if not r:
                if proc.poll() is not None:
                    break
                continue
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                text = line.decode("utf-8", "replace").rstrip("\r")
                lines.append(text)
                job = jobs.get(text.strip())
                if job:
                    peer.stdin.write(job)
                    peer.stdin.flush()
                if text.startswith("system: ") and "passed" in text:
                    deadline = time.monotonic() + 5
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    return lines


def peer_image(rootimage, work, prog, programs=None):
    """The system image with only the programs (prog by default) and
    /etc/PROG.peer naming Linux's address."""
    marker = os.path.join(work, prog + ".peer")
    with open(marker, "w") as f:
        f.write("192.0.2.1\n")
    manifest = os.path.join(os.path.dirname(rootimage), "root.manifest")
    extra = os.path.join(work, "root.manifest")
    with open(manifest) as f, open(extra, "w") as g:
        g.write(f.read() + "/etc/%s.peer\tfile\t%s\t0444\t0\t0\n" % (prog, marker))
    sysrun.select_image(extra, work, programs or prog)


def quit_peer(peer):
    try:
        peer.stdin.write("quit\n")
        peer.stdin.flush()
    except (BrokenPipeError, ValueError):
        pass
    time.sleep(1)
    peer.kill()


def run_with_peer(name, ns_prefix, peer_script, image_fn, jobs, wait_for=None):
    """The common run of a wire test: parses --kernel/--rootimage/--work/
    --timeout, builds the image, starts peer_script in a namespace of its
    own (after wait_for appears on its output, if given), boots and writes
    NAME.console. Returns the work dir, the console lines, the peer's lines
    and the pcap's path."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--rootimage", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=patience(600))
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    image_fn(a.rootimage, a.work)
    pcap = os.path.join(a.work, name + ".pcap")
    if os.path.exists(pcap):
        os.unlink(pcap)
    ns = "%s%d" % (ns_prefix, os.getpid())
    rw.netns_up(ns)
    peer = subprocess.Popen(["ip", "netns", "exec", ns, "/usr/bin/python3", "-u", "-c",
                             peer_script],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    results = []
    reader = threading.Thread(target=lambda: results.extend(l.strip() for l in peer.stdout),
                              daemon=True)
    reader.start()
    try:
        if wait_for is not None:
            deadline = time.monotonic() + 60
            while (wait_for not in results and time.monotonic() < deadline
                   and peer.poll() is None):
                time.sleep(0.2)
        lines = boot(os.path.abspath(a.kernel), ns, a.work, pcap, a.timeout, peer, False,
                     jobs=jobs)
    finally:
        quit_peer(peer)
        rw.sh("ip", "netns", "del", ns, check=False)
    with open(os.path.join(a.work, name + ".console"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return a.work, lines, results, pcap


def case_errors(text, cases, passed=None):
    """Each "ok CASE" line, and the summary of passed cases with none failed."""
    errors = ["case %s did not pass" % c for c in cases if "ok " + c not in text]
    if passed is not None and "system: %d passed, 0 failed" % passed not in text:
        errors.append("the program's summary is missing or shows failures")
    return errors


def report(name, lines, results, errors, summary):
    for r in results:
        print("| peer: " + r)
    if errors:
        print("\n".join(lines[-60:]))
        for e in errors:
            print("FAIL: " + e)
        return 1
    # A callable summary is only worked out once every check has passed.
    print("%s: %s" % (name, summary() if callable(summary) else summary))
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--rootimage", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=patience(600))
    ap.add_argument("--loss", action="store_true")
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    image(a.rootimage, a.work)
    pcap = os.path.join(a.work, "tcp_sys_wire.pcap")
    if os.path.exists(pcap):
        os.unlink(pcap)
    ns = "tcpsw%d" % os.getpid()
    rw.netns_up(ns)
    relay = None
    if a.loss:
        relay = subprocess.Popen(["ip", "netns", "exec", ns, "/usr/bin/python3", "-u", "-c",
                                  RELAY, str(QPORT), str(RPORT), "0.02", "0.03"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
        print("| " + relay.stdout.readline().strip())
    peer = subprocess.Popen(["ip", "netns", "exec", ns, "/usr/bin/python3", "-u", "-c", PEER],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    results = []
    reader = threading.Thread(target=lambda: results.extend(l.strip() for l in peer.stdout),
                              daemon=True)
    reader.start()
    try:
        lines = boot(os.path.abspath(a.kernel), ns, a.work, pcap, a.timeout, peer, a.loss)
    finally:
        if relay is not None:
            out, _ = relay.communicate("stop\n", timeout=10)
            results.extend(l.strip() for l in out.splitlines())
        quit_peer(peer)
        rw.sh("ip", "netns", "del", ns, check=False)
    text = "\n".join(lines)
    with open(os.path.join(a.work, "tcp_sys_wire.console"), "w") as f:
        f.write(text + "\n")
    errors = []
    for case in ("out", "in", "many_out", "many_in", "oob", "linger_reset", "time_wait",
                 "md5", "counters"):
        if "ok tcpwire." + case not in text:
            errors.append("the guest's case %s did not pass" % case)
    for l in lines:
        if l.startswith(("tcpwire", "ok ", "FAIL", "panic")):
            print("| " + l)
    for r in results:
        print("| host: " + r)
    if "bulk_in ok %d" % BULK not in results:
        errors.append("the host's bulk transfer to the guest did not come back intact")
    if "linger_reset reset" not in results:
        errors.append("the guest's linger-0 close did not reset the host's connection")
    if "md5_in ok" not in results:
        errors.append("the host's signed connection to the guest did not echo")
    if "md5_wrong refused" not in results:
        errors.append("a connection with the wrong key came up")
    if "many_in %d" % MANY not in results:
        errors.append("not all of the host's %d connections were echoed" % MANY)
    m = re.search(r"tcpwire: stats rexmit_pack (\d+) oo_pack (\d+) sack_recovery (\d+) "
                  r"sack_rexmits (\d+) sack_rcv_blocks (\d+) sack_send_blocks (\d+)", text)
    if a.loss:
        c = [int(x) for x in m.groups()] if m else [0] * 6
        for name, v in zip(("rexmit_pack", "oo_pack", "sack_recovery", "sack_rexmits",
                            "sack_rcv_blocks", "sack_send_blocks"), c):
            if v == 0:
                errors.append("under loss the guest's %s did not move" % name)
    if os.path.exists(pcap):
        r = rw.sh("tshark", "-r", pcap, "-o", "tcp.check_checksum:TRUE", "-Y",
                  "ip.src==192.0.2.2 && tcp", "-T", "fields", "-e", "tcp.checksum.status",
                  check=False)
        status = r.stdout.split()
        print("| %d guest segments on the wire" % len(status))
        if not status:
            errors.append("no TCP from the guest on the wire")
        if any(s != "1" for s in status):
            errors.append("%d guest segments with a bad checksum" %
                          sum(s != "1" for s in status))
        errors += check_signatures(pcap)
        # Connections take their segment size from the route's MTU (1500
        # on the tap): the guest's SYNs offer 1460, whoever opened them.
        r = rw.sh("tshark", "-r", pcap, "-Y", "ip.src==192.0.2.2 && tcp.flags.syn==1", "-T",
                  "fields", "-e", "tcp.options.mss_val", check=False)
        offers = sorted(set(r.stdout.split()))
        print("| guest MSS offers %s" % " ".join(offers))
        if offers != ["1460"]:
            errors.append("the guest's SYNs offered MSS %s, not the route's 1460" % offers)
    else:
        errors.append("no pcap written")
    for e in errors:
        print("tcp_sys_wire: FAIL " + e)
    print("tcp_sys_wire: %s" % ("FAIL" if errors else "ok"))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
