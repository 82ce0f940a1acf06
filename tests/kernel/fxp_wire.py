#!/usr/bin/env python3
"""Boots the test kernel on one of QEMU's Intel 8255x models, wired through
a tap to the host's network stack in a namespace of its own (host side
192.0.2.1/24), every frame of the NIC written by filter-dump.

A reflector in the namespace returns every 0xADDE frame sent to the host's
address unchanged, for the case's diagnostic trains (mode 2).
The kernel case fxp_wire_exchange enables fxp0 and sends frames of 60 to
1,514 bytes; once it prints "fxp-wire: ready" this script sends frames to
the guest's address, to broadcast, to a joined group and to a stranger
from a raw packet socket in the namespace. Checked: the attach lines, the
station address equal to QEMU's mac=, the case's ok line, the guest's
frames in the pcap byte for byte (also a transmit burst whose later
frames reuse blocks that held two-piece frames), and tshark's decode
without malformed frames.

  fxp_wire.py --kernel K --work DIR --model i82557b [--model ...]
  (the i82801 boot runs the exchange with the registers in the I/O window)
  fxp_wire.py --kernel K --work DIR --bench   (transmit rates, one boot)
"""

import argparse
import os
import select
import struct
import subprocess
import sys
import time
from patience import patience  # noqa: E402  (boot limits that grow with the load)

QEMU = "qemu-system-i386"
SIZES = [60, 61, 128, 512, 1000, 1513, 1514]
GROUP = bytes.fromhex("01005e0000fb")
BCAST = b"\xff" * 6
STRANGER = bytes.fromhex("020000000077")
HOST_MAC = bytes.fromhex("02000000aa01")
# Models QEMU emulates, with the attach line expected of each (QEMU gives
# its i82559er device id 0x1209). Its i82550 takes neither the 32-byte
# receive area nor command 9, so it is not in the table.
MODELS = {
    "i82557b": "Intel 82557 Pro/100 Ethernet",
    "i82559er": "Intel 82559ER Embedded 10/100 Ethernet",
    "i82801": "Intel 82801BA/CAM (ICH2/3) Pro/100 Ethernet",
}


# The models whose boot runs the exchange through the I/O window.
IOMAP = {"i82801"}


def pattern(i, n):
    return (i * 31 + n) & 0xFF


def burst_frame(dst, src, f):
    """The burst frame of f's sequence number, as fxp_test.cc builds it."""
    seq = int.from_bytes(f[14:16], "big")
    return dst + src + b"\x88\xb7" + f[14:16] + bytes((i + seq) & 0xFF for i in range(16, 60))


def test_frame(dst, src, n):
    head = dst + src + b"\x88\xb5"
    return head + bytes(pattern(i, n) for i in range(14, n))


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


def netns_up(ns):
    sh("ip", "netns", "add", ns)
    x = ["ip", "netns", "exec", ns]
    sh(*x, "ip", "tuntap", "add", "dev", "tap0", "mode", "tap")
    sh(*x, "ip", "link", "set", "lo", "up")
    sh(*x, "ip", "link", "set", "tap0", "address", HOST_MAC.hex(":"))
    sh(*x, "sysctl", "-w", "net.ipv6.conf.tap0.disable_ipv6=1")
    sh(*x, "ip", "link", "set", "tap0", "up")
    sh(*x, "ip", "addr", "add", "192.0.2.1/24", "dev", "tap0")


SENDER = r"""
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("tap0", 0))
for f in sys.stdin.buffer.read().split(b"\n--\n"):
    if f:
        s.send(bytes.fromhex(f.decode()))
"""


REFLECTOR = r"""
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
s.bind(("tap0", 0))
me = bytes.fromhex(sys.argv[1])
while True:
    f, addr = s.recvfrom(4096)
    if addr[2] != socket.PACKET_OUTGOING and f[12:14] == b"\xad\xde" and f[:6] == me:
        s.send(f)
"""

# The diagnostic trains: 46 bytes (one frame padded to 60), 1,501 (1,514
# and 15 padded to 60), 4,000 (1,514, 1,514, 1,014), each out and back.
DIAG_SIZES = [60, 1514, 60, 1514, 1514, 1014]


def send_frames(ns, guest):
    frames = []
    for dst, count in ((guest, 3), (BCAST, 2), (GROUP, 2), (STRANGER, 2)):
        for k in range(count):
            frames.append(test_frame(dst, HOST_MAC, 64 + 100 * k))
    data = b"\n--\n".join(f.hex().encode() for f in frames)
    subprocess.run(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", SENDER],
                   input=data, check=True)


def read_pcap(path, stamps=False):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack_from("<I", data, 0)[0]
    if magic != 0xA1B2C3D4:
        raise SystemExit("fxp_wire.py: %s is no pcap file" % path)
    off, out = 24, []
    while off + 16 <= len(data):
        sec, usec, incl, _ = struct.unpack_from("<IIII", data, off)
        frame = data[off + 16:off + 16 + incl]
        out.append((sec + usec / 1e6, frame) if stamps else frame)
        off += 16 + incl
    return out


def rate(stamped, pred):
    t = [ts for ts, f in stamped if pred(f)]
    if len(t) < 2 or t[-1] <= t[0]:
        return len(t), 0.0
    return len(t), (len(t) - 1) / (t[-1] - t[0])


HOST_WRITER = r"""
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("tap0", 0))
n, frame = int(sys.argv[1]), bytes.fromhex(sys.argv[2])
for _ in range(n):
    s.send(frame)
"""


# The receive burst: 200 numbered frames to the guest at once, then, once
# the guest has restarted its receive unit ("go" on stdin), an end marker
# every 50 ms until "stop".
BURSTER = r"""
import select, socket, sys, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("tap0", 0))
dst, src, n = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]), int(sys.argv[3])
def frame(seq):
    return dst + src + b"\x88\xb6" + seq.to_bytes(2, "big") + bytes(44)
for k in range(n):
    s.send(frame(k))
go = False
while True:
    r, _, _ = select.select([sys.stdin], [], [], 0.05)
    if r:
        word = sys.stdin.readline().strip()
        if word == "stop" or not word:
            break
        go = word == "go"
    if go:
        s.send(frame(0xffff))
"""
RX_BURST, TX_BURST = 200, 300


def run_model(kernel, work, model, mac, timeout, bench=False):
    ns = "fxpw%d" % os.getpid()
    pcap = os.path.join(work, model + ".pcap")
    if os.path.exists(pcap):
        os.unlink(pcap)
    netns_up(ns)
    lines, sent, errors = [], False, []
    burster = None
    try:
        cmd = ["ip", "netns", "exec", ns, QEMU, "-M", "pc", "-m", "128", "-display", "none",
               "-serial", "stdio", "-monitor", "none", "-no-reboot", "-nodefaults",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
               "-kernel", kernel, "-append",
               "ktest.select=fxp_bench ktest.bench=1" if bench else
               "ktest.select=fxp_wire" + (" ktest.fxp_iomap=1" if model in IOMAP else ""),
               "-netdev", "tap,id=n0,ifname=tap0,script=no,downscript=no",
               "-device", "%s,netdev=n0,mac=%s" % (model, mac),
               "-object", "filter-dump,id=f0,netdev=n0,file=%s" % pcap]
        reflector = subprocess.Popen(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c",
                                      REFLECTOR, HOST_MAC.hex()])
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)
        buf, deadline = b"", time.monotonic() + timeout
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
                if text.startswith("fxp-bench: host") and not sent:
                    # The host's side: the same frames written into the tap.
                    for n in (64, 1514):
                        f = test_frame(bytes.fromhex(mac.replace(":", "")), HOST_MAC, n)
                        subprocess.run(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c",
                                        HOST_WRITER, "3000", f.hex()], check=True)
                    sent = True
                if text.startswith("fxp-wire: ready") and not sent:
                    send_frames(ns, bytes.fromhex(mac.replace(":", "")))
                    sent = True
                if text.startswith("fxp-wire: burst-rx ready") and burster is None:
                    burster = subprocess.Popen(
                        ["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", BURSTER,
                         mac.replace(":", ""), HOST_MAC.hex(), str(RX_BURST)],
                        stdin=subprocess.PIPE, text=True)
                if burster is not None and text.startswith("fxp-wire: burst-rx restarted"):
                    burster.stdin.write("go\n")
                    burster.stdin.flush()
                if burster is not None and text.startswith("fxp-wire: burst-rx end"):
                    burster.stdin.write("stop\n")
                    burster.stdin.flush()
                if "passed," in text and "failed," in text:
                    deadline = time.monotonic() + 3
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        reflector.kill()
        reflector.wait()
        if burster is not None:
            burster.kill()
            burster.wait()
    finally:
        sh("ip", "netns", "del", ns, check=False)
    with open(os.path.join(work, model + ".console"), "w") as f:
        f.write("\n".join(lines) + "\n")
    console = "\n".join(lines)
    if bench:
        return bench_report(pcap, mac, console), lines
    want_attach = "fxp0: <%s>" % MODELS[model]
    if want_attach not in console:
        errors.append("no attach line %r" % want_attach)
    if "fxp0: Ethernet address %s" % mac not in console:
        errors.append("station address is not %s" % mac)
    if model in IOMAP and "fxp-wire: registers through the I/O window" not in console:
        errors.append("the exchange did not use the I/O window")
    if "ok fxp_wire_exchange" not in console:
        errors.append("the kernel case did not pass")
    if not os.path.exists(pcap):
        errors.append("no pcap written")
        return errors, lines
    src = bytes.fromhex(mac.replace(":", ""))
    frames = read_pcap(pcap)
    out = [f for f in frames if f[6:12] == src and f[12:14] == b"\x88\xb5"]
    want = [test_frame(BCAST, src, n) for n in SIZES]
    if out != want:
        errors.append("guest frames differ: %d seen, sizes %s" %
                      (len(out), [len(f) for f in out]))
    burst = [f for f in frames if f[6:12] == src and f[12:14] == b"\x88\xb7"]
    seqs = [int.from_bytes(f[14:16], "big") for f in burst]
    if seqs != list(range(TX_BURST)):
        errors.append("transmit burst: %d of %d frames, out of order or missing" %
                      (len(seqs), TX_BURST))
    # Each exactly as built: nothing of an earlier frame behind it.
    wrong = [int.from_bytes(f[14:16], "big") for f in burst if f != burst_frame(BCAST, src, f)]
    if wrong:
        errors.append("transmit burst frames not as sent (lengths %s): %s" %
                      (sorted({len(f) for f in burst}), wrong[:10]))
    if "device timeout" in console:
        errors.append("the watchdog had to step in")
    if "fxp-wire: burst-rx received" not in console:
        errors.append("the receive burst did not finish")
    if "fxp-wire: diag done" not in console:
        errors.append("the diagnostic trains did not run")
    # Each train frame twice, out and back; QEMU's model sends a short
    # frame unpadded (it ignores the configured padding) and the tap pads
    # it on the way back, so frames compare padded to 60 bytes.
    diag = [f.ljust(60, b"\0") for f in frames
            if f[12:14] == b"\xad\xde" and f[:6] == HOST_MAC]
    firsts = [f for i, f in enumerate(diag) if f not in diag[:i]]
    if [len(f) for f in firsts] != DIAG_SIZES or any(diag.count(f) != 2 for f in firsts):
        errors.append("diagnostic frames not each out and back: sizes %s" %
                      [len(f) for f in diag])
    dec = sh("tshark", "-r", pcap, "-T", "fields", "-e", "_ws.malformed", check=False)
    if dec.returncode != 0:
        errors.append("tshark: " + dec.stderr.strip())
    elif any(x.strip() for x in dec.stdout.splitlines()):
        errors.append("tshark finds malformed frames")
    return errors, lines


def bench_report(pcap, mac, console):
    if "ok fxp_bench_tx" not in console:
        return ["the benchmark case did not pass"]
    src = bytes.fromhex(mac.replace(":", ""))
    stamped = read_pcap(pcap, stamps=True)
    for n, line in ((64, 148810), (1514, 8127)):
        k, g = rate(stamped, lambda f: f[6:12] == src and len(f) == n)
        hk, h = rate(stamped, lambda f: f[6:12] == HOST_MAC and len(f) == n)
        print("bench: fxp0 transmit %4d-byte frames: %8.0f frames/s (%d counted); "
              "100 Mb/s line rate %d; host into the tap %8.0f frames/s (%d counted)"
              % (n, g, k, line, h, hk))
    return []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--model", action="append")
    ap.add_argument("--timeout", type=int, default=patience(120))
    ap.add_argument("--bench", action="store_true")
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    if a.bench:
        errors, _ = run_model(a.kernel, a.work, "i82557b", "52:54:00:12:34:56", a.timeout, True)
        for e in errors:
            print("bench: FAIL " + e)
        sys.exit(1 if errors else 0)
    failed = 0
    for k, model in enumerate(a.model or list(MODELS)):
        mac = "52:54:00:12:34:%02x" % (0x56 + k)
        errors, lines = run_model(a.kernel, a.work, model, mac, a.timeout)
        for l in lines:
            if l.startswith("fxp") or l.startswith("ok ") or l.startswith("FAIL") or \
               l.startswith("  "):
                print("%s| %s" % (model, l))
        if errors:
            failed += 1
            for e in errors:
                print("%s: FAIL %s" % (model, e))
        else:
            print("%s: ok" % model)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
