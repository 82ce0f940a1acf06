#!/usr/bin/python3
"""Filter programs compiled by the host's tcpdump (-ddd) run in the kernel's
filter machine (bpf_run, built from sys/net/filter/bpf_filter.cc) and in libpcap's
pcap_offline_filter (bpf_pcap_ref) over the same pcap files: every packet's
result must be the same. One file has whole frames, one frames cut to 54
bytes, so loads past the captured bytes are met."""
import argparse
import os
import struct
import subprocess
import sys

from scapy.all import ARP, DNS, DNSQR, ICMP, IP, IPv6, TCP, UDP, Dot1Q, Ether, Raw, fragment

EXPRS = [
    "ip", "arp", "ip6", "tcp port 80", "udp and dst port 53", "icmp[icmptype] == icmp-echo",
    "ip[6:2] & 0x1fff != 0", "tcp[tcpflags] & tcp-syn != 0", "vlan 100 and ip",
    "ether host 00:11:22:33:44:55", "net 192.0.2.0/24", "len > 100", "less 64", "greater 1000",
    "ip[0] & 0xf > 5", "tcp[((tcp[12:1] & 0xf0) >> 2):4] = 0x47455420", "ip proto 47",
    "ip[2:2] / 4 > 10", "ip[2:2] * 2 > 100", "(ip[8] << 2) + (ip[8] >> 1) > 100",
    "ip[2:2] - 20 < 40", "portrange 1000-2000", "ether broadcast", "ether multicast",
    "ip multicast", "icmp or (udp and len < 200)", "tcp[13] = 0x12", "ip[1] & 0xfc = 0xb8",
    "src host 192.0.2.1 and (tcp or udp)", "udp[8:2] = 0x1234 or tcp[20:2] = 0x4745",
    "ether[len - 2:2] = 0x7878", "vlan and vlan", "ip[9] | 1 = 7", "not ip and not arp",
    "ip and ip[4:2] != 0 and ip[3] > ip[19]",
]


def packets():
    mac = "00:11:22:33:44:55"
    e = Ether(src=mac, dst="02:00:00:00:00:01")
    out = [
        e / IP(src="192.0.2.1", dst="192.0.2.2") / TCP(dport=80, flags="S"),
        e / IP(src="192.0.2.1", dst="192.0.2.2") / TCP(dport=80, flags="PA") / Raw(b"GET / HTTP/1.0\r\n"),
        e / IP(src="192.0.2.2", dst="192.0.2.1") / TCP(sport=80, dport=3000, flags="SA"),
        e / IP(src="192.0.2.1", dst="198.51.100.1") / UDP(sport=1500, dport=53) / DNS(qd=DNSQR(qname="a.example")),
        e / IP(src="192.0.2.1", dst="192.0.2.2") / UDP(sport=7, dport=1999) / Raw(b"\x12\x34" + b"x" * 300),
        e / IP(src="192.0.2.9", dst="192.0.2.1") / ICMP(type=8) / Raw(b"p" * 56),
        e / IP(src="192.0.2.1", dst="192.0.2.9") / ICMP(type=0) / Raw(b"p" * 56),
        Ether(src="02:00:00:00:00:02", dst="ff:ff:ff:ff:ff:ff") / ARP(psrc="192.0.2.2", pdst="192.0.2.1"),
        Ether(dst="01:00:5e:00:00:05") / IP(src="192.0.2.3", dst="224.0.0.5", proto=89, tos=0xb8) / Raw(b"o" * 40),
        e / Dot1Q(vlan=100) / IP(src="192.0.2.1", dst="192.0.2.2") / UDP(dport=5000),
        e / Dot1Q(vlan=200) / Dot1Q(vlan=100) / IP(src="192.0.2.1", dst="192.0.2.2") / TCP(dport=80),
        e / IP(src="192.0.2.1", dst="192.0.2.2", options=b"\x94\x04\x00\x00") / UDP(dport=1234),
        e / IP(src="192.0.2.1", dst="192.0.2.2", proto=47) / Raw(b"\x00\x00\x08\x00" + b"g" * 60),
        e / IP(src="192.0.2.1", dst="192.0.2.2") / TCP(dport=8080) / Raw(b"y" * 1400),
        e / IPv6(src="2001:db8::1", dst="2001:db8::2") / UDP(dport=53),
        Ether(dst="33:33:00:00:00:01", type=0x88cc) / Raw(b"\x02\x07" + b"l" * 40),
        Ether(dst="02:00:00:00:00:01", type=0x8850) / Raw(b"t" * 30 + b"xx"),
        Ether(dst="02:00:00:00:00:01", src=mac, type=0x0800) / Raw(b"\x45\x00"),  # short IPv4
    ]
    out += fragment(e / IP(src="192.0.2.1", dst="192.0.2.2") / UDP(dport=1200) / Raw(b"f" * 3000), fragsize=1000)
    return [bytes(p) for p in out]


def write_pcap(path, frames, snap):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        for i, fr in enumerate(frames):
            cap = fr[:snap]
            f.write(struct.pack("<IIII", 1000 + i, i, len(cap), len(fr)))
            f.write(cap)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--run", required=True, nargs="+")
    ap.add_argument("--ref", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    frames = packets()
    pcaps = []
    for name, snap in (("whole", 65535), ("cut54", 54)):
        path = os.path.join(a.work, name + ".pcap")
        write_pcap(path, frames, snap)
        pcaps.append(path)
    fails = 0
    accepted = 0
    for n, expr in enumerate(EXPRS):
        prog = subprocess.run(["tcpdump", "-ddd", "-r", pcaps[0], expr], capture_output=True,
                              text=True)
        if prog.returncode != 0:
            print(f"tcpdump refused {expr!r}: {prog.stderr}")
            fails += 1
            continue
        ppath = os.path.join(a.work, f"prog{n}.ddd")
        with open(ppath, "w") as f:
            f.write(prog.stdout)
        for pc in pcaps:
            ours = subprocess.run(a.run + [ppath, pc], capture_output=True, text=True)
            ref = subprocess.run([a.ref, ppath, pc], capture_output=True, text=True)
            if ours.returncode != 0 or ref.returncode != 0 or ours.stdout != ref.stdout:
                print(f"MISMATCH {expr!r} on {os.path.basename(pc)}:\n ours {ours.stdout.split()}"
                      f" {ours.stderr}\n pcap {ref.stdout.split()} {ref.stderr}")
                fails += 1
            accepted += sum(1 for v in ref.stdout.split() if v != "0")
    total = len(EXPRS) * len(pcaps) * len(frames)
    print(f"{len(EXPRS)} programs x {len(pcaps)} files x {len(frames)} packets: "
          f"{accepted} of {total} accepted, {fails} mismatches")
    # A table where nothing or everything passes would prove little.
    if accepted == 0 or accepted == total:
        print("degenerate verdicts")
        return 1
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
