#!/usr/bin/env python3
"""Capture devices against the host's Linux stack. Boots the plain kernel
with the system image (only the programs bpfcap and rawif, and
/etc/bpfcap.peer) and
fxp0 on a tap in a namespace of its own where Linux is 192.0.2.1/24. When
the guest is bound to fxp0 through /dev/bpf0 it says so; Linux pings it
three times and sends five UDP datagrams to port 9999. The guest writes
what it captured as a pcap file (printed in hex); tshark decodes it, and
its frames must be the frames of QEMU's dump of the same run, in order and
with none missing in between. The frame the guest injects with write()
must be on QEMU's dump and reach Linux's UDP socket, and so must the frame
the program rawif sends through a "rawif" socket.

  bpf_sys_wire.py --kernel K --rootimage ISO --work DIR
"""
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tcp_sys_wire as tw  # noqa: E402

PEER = r"""
import socket, subprocess, sys, threading, time
rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rx.bind(("192.0.2.1", 7777))
def watch():
    while True:
        d, a = rx.recvfrom(2048)
        print("rx7777 %s from %s:%d" % (d.decode("ascii", "replace"), a[0], a[1]), flush=True)
threading.Thread(target=watch, daemon=True).start()
print("peer up", flush=True)
for line in sys.stdin:
    job = line.strip()
    if job == "traffic":
        ic = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        ic.settimeout(3)
        got = 0
        for seq in range(1, 4):
            body = b"\x00\x00" + bytes([0x62, 0x70, 0, seq]) + b"bpf ping payload"
            msg = b"\x08\x00" + body
            s = sum((msg[i] << 8) + msg[i + 1] for i in range(0, len(msg), 2))
            while s >> 16:
                s = (s & 0xffff) + (s >> 16)
            msg = b"\x08\x00" + bytes([(~s >> 8) & 0xff, ~s & 0xff]) + msg[4:]
            ic.sendto(msg, ("192.0.2.2", 0))
            try:
                while True:
                    d = ic.recv(2048)
                    if d[20] == 0:
                        got += 1
                        break
            except socket.timeout:
                pass
            time.sleep(0.3)
        print("echo replies %d" % got, flush=True)
        tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for i in range(5):
            tx.sendto(b"udp-to-bpf-%d" % i, ("192.0.2.2", 9999))
            time.sleep(0.2)
        print("sent udp", flush=True)
    elif job == "quit":
        break
"""


def image(rootimage, work):
    tw.peer_image(rootimage, work, "bpfcap", "bpfcap,rawif")


def read_pcap(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    e = "<" if magic in (0xa1b2c3d4, 0xa1b23c4d) else ">"
    off, frames = 24, []
    while off + 16 <= len(data):
        _, _, cap, _ = struct.unpack(e + "IIII", data[off:off + 16])
        frames.append(data[off + 16:off + 16 + cap])
        off += 16 + cap
    return frames


def same(a, b):
    """One frame seen by both; a short frame may be padded with zeros to 60
    bytes on one side."""
    n = min(len(a), len(b))
    if a[:n] != b[:n]:
        return False
    rest = a[n:] + b[n:]
    return rest.count(0) == len(rest) and max(len(a), len(b)) <= 60 or len(a) == len(b)


def compare(guest, qemu):
    """guest must be a run of qemu's frames: each found in order, and
    nothing of QEMU's between the first and the last match left out."""
    errors, j, first = [], 0, None
    for i, g in enumerate(guest):
        while j < len(qemu) and not same(g, qemu[j]):
            if first is not None:
                errors.append("QEMU frame %d (%s) not captured by the guest" % (j, qemu[j][:34].hex()))
            j += 1
        if j == len(qemu):
            errors.append("guest frame %d (%s) not on QEMU's dump" % (i, g[:34].hex()))
            break
        if first is None:
            first = j
        j += 1
    return errors


def tshark_rows(pcap):
    out = subprocess.run(["tshark", "-r", pcap, "-T", "fields", "-e", "icmp.type",
                          "-e", "udp.dstport", "-e", "data.data", "-e", "ip.src"],
                         capture_output=True, text=True, check=False)
    return [r.split("\t") for r in out.stdout.splitlines()], out.stderr


def main():
    work, lines, results, pcap = tw.run_with_peer("bpf_sys_wire", "bpfsw", PEER, image,
                                                  {"bpfcap: ready": "traffic\n"})
    text = "\n".join(lines)
    errors = tw.case_errors(text, ("bpfcap.device", "bpfcap.requests", "bpfcap.wire",
                                   "rawif.privilege", "rawif.send"))
    hexdata = "".join(l.split(" ", 2)[2] for l in lines if l.startswith("bpfcap: pcap "))
    gpcap = os.path.join(work, "guest.pcap")
    with open(gpcap, "wb") as f:
        f.write(bytes.fromhex(hexdata))
    rows, err = tshark_rows(gpcap)
    req = sum(1 for r in rows if r[0] == "8" and r[3] == "192.0.2.1")
    rep = sum(1 for r in rows if r[0] == "0" and r[3] == "192.0.2.2")
    udp = [r for r in rows if len(r) > 2 and r[1] == "9999" and r[0] == ""]
    if req < 3 or rep < 3:
        errors.append("tshark finds %d echo requests and %d replies in the guest's pcap %s"
                      % (req, rep, err))
    want = {("udp-to-bpf-%d" % i).encode().hex() for i in range(5)}
    if {r[2] for r in udp} != want:
        errors.append("tshark finds the UDP datagrams %s in the guest's pcap" % [r[2] for r in udp])
    if os.path.exists(pcap):
        errors += compare(read_pcap(gpcap), read_pcap(pcap))
        qrows, _ = tshark_rows(pcap)
        if not any(len(r) > 2 and r[1] == "7777" and r[2] == b"bpf-injected".hex() for r in qrows):
            errors.append("the injected frame is not on QEMU's dump")
        # The rawif socket's frame, out of fxp0.
        if not any(f[12:14] == b"\x88\xb5" and f[14:29] == b"rawif frame out"
                   for f in read_pcap(pcap)):
            errors.append("the rawif socket's frame is not on QEMU's dump")
    else:
        errors.append("no pcap")
    if not any(r.startswith("rx7777 bpf-injected from 192.0.2.2:7777") for r in results):
        errors.append("Linux did not receive the injected datagram: %s" % results)
    return tw.report("bpf_sys_wire", lines, results, errors,
                     lambda: "%d frames captured match QEMU's dump; injection seen by "
                             "Linux" % len(read_pcap(gpcap)))


if __name__ == "__main__":
    sys.exit(main())
