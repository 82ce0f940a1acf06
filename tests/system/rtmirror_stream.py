#!/usr/bin/env python3
"""Boots the system image with the program rtstream alone: rtmirror, in
the TLV form, writes every replication message it reads in hex on the
console while rtcfg configures. This decodes the stream with its own
reading of the TLV envelope and the message fields and checks the order
rules independently of rtmirror: a parent is mirrored before its child
(device, unit, family, address; family before next hop), a delete names
a mirrored object, no object comes twice in one pass (between drain
marks, type 85), and the mirror it ends with has the counts rtmirror
printed last.
Usage: rtmirror_stream.py --run RUN.PY --kernel K --rootimage ISO --work DIR
"""
import argparse
import os
import re
import struct
import subprocess
import sys

TLV_MAGIC = 0x5011


def elements(b):
    """TLV elements of a record: {number: [value, ...]}."""
    out, off = {}, 0
    while off + 8 <= len(b):
        num, ln = struct.unpack_from("<II", b, off)
        out.setdefault(num, []).append(b[off + 8:off + 8 + ln])
        off += 8 + ln + (-ln % 4)
    return out


def u(v):
    return int.from_bytes(v, "little") if v else 0


def first(e, n, nested=None):
    v = e.get(n, [b""])[0]
    if nested is not None:
        return u(elements(v).get(nested, [b""])[0])
    return v


def decode(msg):
    """(type, op, identity, parent identities) of one message."""
    if len(msg) >= 8 and msg[5] == 85 and struct.unpack_from("<I", msg)[0] == 0:
        return 85, None, None, []
    magic, blen, disc = struct.unpack_from("<III", msg)
    if magic != TLV_MAGIC or blen + 12 != len(msg):
        raise ValueError("not a TLV envelope: magic %#x length %d of %d" % (magic, blen, len(msg)))
    e = elements(msg[12:])
    hdr = elements(first(e, 1))
    op = u(hdr.get(4, [b""])[0])
    if disc == 5:
        return 5, op, ("dev", u(first(e, 3))), []
    if disc == 6:
        ifl = first(e, 5, 1)
        return 6, op, ("unit", ifl), [("dev", u(first(e, 4)))]
    if disc == 7:
        ifl, af = first(e, 5, 1), u(first(e, 12))
        return 7, op, ("fam", ifl, af), [("unit", ifl)]
    if disc == 8:
        ifl, af = first(e, 5, 1), u(first(e, 8))
        p = elements(first(e, 13))
        return 8, op, ("addr", ifl, af, u(p.get(1, [b""])[0]), bytes(p.get(2, [b""])[0])), \
            [("fam", ifl, af)]
    if disc == 10:
        ifl, af = first(e, 4, 1), u(first(e, 6))
        return 10, op, ("nh", first(e, 3, 1)), [("fam", ifl, af)] if ifl else []
    if disc == 1:
        return 1, op, ("table", u(first(e, 4)), u(first(e, 3))), []
    if disc == 2:
        p = elements(first(e, 22))
        tbl = ("table", u(first(e, 4)), u(first(e, 3)))
        nh = first(e, 16, 1)
        return 2, op, ("route", tbl[1], tbl[2], u(p.get(1, [b""])[0]), bytes(p.get(2, [b""])[0])), \
            [tbl] + ([("nh", nh)] if nh else [])
    if disc == 28:
        return 28, op, ("name", u(first(e, 4)), u(first(e, 3))), []
    raise ValueError("message type %d" % disc)


KINDS = {5: "devices", 6: "units", 7: "families", 8: "addresses", 1: "tables", 28: "names",
         10: "next hops", 2: "routes"}


def check(lines):
    """Problems found in the stream; and the counts per kind at its end."""
    problems, live, pass_seen, marks = [], {}, set(), 0
    for hexmsg in lines:
        t, op, ident, parents = decode(bytes.fromhex(hexmsg))
        if t == 85:
            marks += 1
            pass_seen = set()
            continue
        if ident in pass_seen:
            problems.append("%r twice in one pass" % (ident,))
        if op == 3:
            if ident not in live:
                problems.append("delete of %r, not mirrored" % (ident,))
            live.pop(ident, None)
            continue
        pass_seen.add(ident)
        for p in parents:
            if p not in live:
                problems.append("%r before its parent %r" % (ident, p))
        live[ident] = t
    counts = {k: 0 for k in KINDS}
    for t in live.values():
        counts[t] += 1
    if marks < 2:
        problems.append("%d drain marks" % marks)
    return problems, counts


def main():
    ap = argparse.ArgumentParser()
    for a in ("--run", "--kernel", "--rootimage", "--work"):
        ap.add_argument(a, required=True)
    args = ap.parse_args()
    r = subprocess.run([sys.executable, args.run, "--kernel", args.kernel, "--rootimage",
                        args.rootimage, "--work", args.work, "--program", "rtstream"])
    with open(os.path.join(args.work, "system.console"), errors="replace") as f:
        console = f.read()
    msgs, part = [], ""
    for m in re.finditer(r"^rtmirror: msg(\+?) ([0-9a-f]+)\s*$", console, re.M):
        part += m.group(2)
        if not m.group(1):
            msgs.append(part)
            part = ""
    problems, counts = check(msgs)
    last = re.findall(r"^rtmirror: mirrored (.*)$", console, re.M)
    if not last:
        problems.append("rtmirror printed no mirror")
    else:
        for t, name in KINDS.items():
            m = re.search(r"(\d+) %s\b" % name, last[-1])
            if m is None or int(m.group(1)) != counts[t]:
                problems.append("%s: rtmirror says %s, the stream %d" %
                                (name, m.group(1) if m else "nothing", counts[t]))
    for p in problems:
        print("FAIL rtmirror-stream: %s" % p)
    print("rtmirror stream: %d messages, %s" % (len(msgs), counts))
    ok = r.returncode == 0 and not problems and len(msgs) > 10
    print("rtmirror stream: %d passed, %d failed" % (1 if ok else 0, 0 if ok else 1))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
