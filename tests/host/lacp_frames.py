#!/usr/bin/env python3
"""Writes lacp_frames.h: slow-protocol frames built with Python's struct
(LACPDUs, markers, ESMC, OAM) and the LACP machines' transition tables,
transcribed here from IEEE 802.3ad clause 43 as this kernel runs it,
independently of the C++ code."""
import argparse
import itertools
import struct

SLOW_MC = bytes([0x01, 0x80, 0xC2, 0x00, 0x00, 0x02])
PEER_MAC = bytes([0x02, 0x00, 0x00, 0x00, 0x00, 0x0B])


def peer_tlv(kind, pri, sysmac, key, port_pri, port, state):
    return struct.pack("!BBH6sHHHB3x", kind, 20, pri, sysmac, key, port_pri, port, state)


def lacpdu(actor, partner, delay=0, version=1):
    body = struct.pack("!BB", 1, version)
    body += peer_tlv(1, *actor)
    body += peer_tlv(2, *partner)
    body += struct.pack("!BBH12x", 3, 16, delay)
    body += struct.pack("!BB50x", 0, 0)
    assert len(body) == 110
    return body


def eth(src, payload, vlan=None, dst=SLOW_MC, etype=0x8809):
    hdr = dst + src
    if vlan is not None:
        hdr += struct.pack("!HH", 0x8100, vlan)
    return hdr + struct.pack("!H", etype) + payload


def marker(tlv=1, length=16, port=7, system=PEER_MAC, tid=0x11223344):
    body = struct.pack("!BBBBH6sI2x", 2, 1, tlv, length, port, system, tid)
    body += struct.pack("!BB", 0, 0)
    return body + bytes(110 - len(body))


# The partner (the host side) as a Linux bond would describe itself.
PARTNER_ACTOR = (0xFFFF, PEER_MAC, 0x0F, 0xFF, 0x0001, 0x3D)
NOBODY = (0, bytes(6), 0, 0, 0, 0)


def frames():
    src = PEER_MAC
    good = eth(src, lacpdu(PARTNER_ACTOR, NOBODY))
    out = {
        "lacp_124": good,
        "lacp_125": good + b"\0",
        "lacp_123": good[:-1],
        "lacp_128_tagged": eth(src, lacpdu(PARTNER_ACTOR, NOBODY), vlan=0),
        "lacp_port0": eth(src, lacpdu((0xFFFF, PEER_MAC, 0x0F, 0xFF, 0, 0x3D), NOBODY)),
        "marker_info": eth(src, marker()),
        "marker_resp_tlv": eth(src, marker(tlv=2)),
        "marker_bad_tlv": eth(src, marker(tlv=9)),
        "esmc": eth(src, bytes([10, 0x01, 0x00, 0x19, 0xA7, 0x00, 0x01]) + bytes(40)),
        "oam": eth(src, bytes([3, 0x00, 0x50, 0x00]) + bytes(42)),
        "subtype7": eth(src, bytes([7]) + bytes(109)),
        "slow_short": eth(src, b""),
        "lfm": eth(src, bytes([3, 0x00, 0x50, 0x01]) + bytes(42)),
        "cfm_ccm": eth(src, bytes([0x60, 0x01, 0x04, 0x46]) + bytes(70),
                       dst=bytes([0x01, 0x80, 0xC2, 0x00, 0x00, 0x35]), etype=0x8902),
        # PTP over Ethernet: an 18-byte cookie, then an IPv4/UDP header.
        "ptp_eth": eth(src, bytes(range(0x40, 0x52)) +
                       struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28, 1, 0, 64, 17, 0,
                                   bytes([192, 0, 2, 1]), bytes([192, 0, 2, 2])) +
                       struct.pack("!HHHH", 319, 319, 8, 0), etype=0x88F7),
        "ptp_short": eth(src, bytes(17), etype=0x88F7),
        "ipv6_type": eth(src, bytes(40), etype=0x86DD),
    }
    return out


# --- the machines ------------------------------------------------------------------

RX = ["INITIALIZE", "PORT_DISABLED", "EXPIRED", "LACP_DISABLED", "DEFAULTED", "CURRENT"]
MUX = ["DETACHED", "WAITING", "ATTACHED", "COLLECTING_DISTRIBUTING"]
PER = ["NO_PERIODIC", "FAST_PERIODIC", "SLOW_PERIODIC", "PERIODIC_TX"]
SELECTED, UNSELECTED, STANDBY = 0, 1, 2


def rx_next(s, pe, le, pdu, cw_exp):
    name = RX[s]
    if name == "INITIALIZE":
        return "PORT_DISABLED"
    if name == "PORT_DISABLED":
        if pe:
            return "EXPIRED" if le else "LACP_DISABLED"
        return name
    if name == "EXPIRED":
        if not pe:
            return "PORT_DISABLED"
        nxt = name
        if cw_exp:
            nxt = "DEFAULTED"
        if pdu:
            nxt = "CURRENT"
        return nxt
    if name == "LACP_DISABLED":
        if not pe:
            return "PORT_DISABLED"
        return "EXPIRED" if le else name
    if name == "DEFAULTED":
        if not pe:
            return "PORT_DISABLED"
        return "CURRENT" if pdu else name
    if name == "CURRENT":
        if not pe:
            return "PORT_DISABLED"
        return "EXPIRED" if cw_exp else name
    raise AssertionError


def mux_next(s, pe, sel, ww_exp, psync):
    name = MUX[s]
    off = not pe
    if name == "DETACHED":
        return "WAITING" if not off and sel == SELECTED else name
    if name == "WAITING":
        if off:
            return "DETACHED"
        if ww_exp and sel == SELECTED:
            return "ATTACHED"
        if ww_exp and sel == UNSELECTED:
            return "DETACHED"
        return name
    if name == "ATTACHED":
        if off or sel == UNSELECTED:
            return "DETACHED"
        if sel == SELECTED and psync:
            return "COLLECTING_DISTRIBUTING"
        return name
    if name == "COLLECTING_DISTRIBUTING":
        if off:
            return "DETACHED"
        if sel == UNSELECTED or not psync:
            return "ATTACHED"
        return name
    raise AssertionError


def per_next(s, pe, le, aact, pact, pshort, exp):
    name = PER[s]
    off = not le or not pe or not (aact or pact)
    if name == "NO_PERIODIC":
        return name if off else "FAST_PERIODIC"
    if off:
        return "NO_PERIODIC"
    if name == "FAST_PERIODIC":
        if not pshort:
            return "SLOW_PERIODIC"
        return "PERIODIC_TX" if exp else name
    if name == "SLOW_PERIODIC":
        return "PERIODIC_TX" if pshort or exp else name
    if name == "PERIODIC_TX":
        return "FAST_PERIODIC" if pshort else "SLOW_PERIODIC"
    raise AssertionError


def tables():
    rx = []
    for s, pe, le, pdu, cw in itertools.product(range(6), (0, 1), (0, 1), (0, 1), (0, 1)):
        rx.append((s, pe, le, pdu, cw, RX.index(rx_next(s, pe, le, pdu, cw))))
    mux = []
    for s, pe, sel, ww, ps in itertools.product(range(4), (0, 1), (0, 1, 2), (0, 1), (0, 1)):
        mux.append((s, pe, sel, ww, ps, MUX.index(mux_next(s, pe, sel, ww, ps))))
    per = []
    for row in itertools.product(range(4), (0, 1), (0, 1), (0, 1), (0, 1), (0, 1), (0, 1)):
        per.append(row + (PER.index(per_next(*row)),))
    return rx, mux, per


def c_bytes(b):
    return ", ".join("0x%02x" % x for x in b)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    lines = ["// Written by lacp_frames.py; do not edit.", "#pragma once", "#include <cstdint>",
             "#include <vector>", "namespace lacp_frames {"]
    for name, b in frames().items():
        lines.append("inline const std::vector<uint8_t> %s = {%s};" % (name, c_bytes(b)))
    # The frame the kernel must send for the actor of the send test (see
    # lacp_test.cc): system 02:00:00:00:00:0a priority 0x8000, key 5,
    # port priority 0x80, port 2; no partner heard yet, so the state is
    # active, short timeout, aggregatable, defaulted and expired (0xc7), and
    # the partner the administrative defaults (priority 1, the actor's key
    # and port, priority 1, state 0x46).
    own = bytes([0x02, 0, 0, 0, 0, 0x0A])
    src = bytes([0x02, 0, 0, 0, 0, 0x22])
    sent = eth(src, lacpdu((0x8000, own, 5, 0x80, 2, 0xC7), (1, bytes(6), 5, 1, 2, 0x46), delay=0))
    lines.append("inline const std::vector<uint8_t> sent_start = {%s};" % c_bytes(sent))
    rx, mux, per = tables()
    lines.append("struct rx_row { uint8_t s, pe, le, pdu, cw, next; };")
    lines.append("inline const rx_row rx_table[] = {%s};" %
                 ", ".join("{%d,%d,%d,%d,%d,%d}" % r for r in rx))
    lines.append("struct mux_row { uint8_t s, pe, sel, ww, psync, next; };")
    lines.append("inline const mux_row mux_table[] = {%s};" %
                 ", ".join("{%d,%d,%d,%d,%d,%d}" % r for r in mux))
    lines.append("struct per_row { uint8_t s, pe, le, aact, pact, pshort, exp, next; };")
    lines.append("inline const per_row per_table[] = {%s};" %
                 ", ".join("{%d,%d,%d,%d,%d,%d,%d,%d}" % r for r in per))
    lines.append("} // namespace lacp_frames")
    with open(a.out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
