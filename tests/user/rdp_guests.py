#!/usr/bin/env python3
"""Two guests of the default image, each booted the way a person does
(tools/boot.sh), fxp0 of each on a socket netdev joined by the TNP frame
relay of tests/kernel/tnp_sock_wire.py. At each shell: fxp0's unit gets a
TNP family and the node's address (4 and 5) through rtcfg; node 5 runs
"rdpxfer -l", node 4 "rdpxfer -n N 5". Passes when the receiver reports
every record in order and intact and the sender has its answer.

Runs: "clean" (the relay passes everything) and "faults" (the relay
drops, duplicates and reorders 8 % of the RDP segments each). Resends are
counted on the relay: data segments whose sequence number the sender had
sent before.

  rdp_guests.py --boot tools/boot.sh --kernel K --image ISO --work DIR
                [--records N] [--runs clean,faults] [--bench] [--boot-wait S]
  (--bench: "bench:" lines for bench/net_kbench.py's report; --boot-wait:
  the seconds a guest gets to reach its shell, 300 by default)
"""

import argparse
import os
import re
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "kernel"))
from console import Console, PROMPT, free_port  # noqa: E402
import tnp_sock_wire as tsw  # noqa: E402


class Guest:
    def __init__(self, a, node, port, log):
        argv = [a.boot, "--no-build", "--kernel", a.kernel, "--image", a.image, "--net", "none",
                "--no-disk", "--sio1-port", str(free_port()), "--",
                "-netdev", "socket,id=t0,connect=127.0.0.1:%d" % port,
                "-device", "i82559er,netdev=t0,mac=%s" % tsw.MAC[node]]
        self.node = node
        self.argv = argv
        self.log = open(log, "wb")
        self.con = Console(argv, self.log)

    def up(self, wait):
        """None when the guest is at its shell, else why not."""
        t0 = time.monotonic()
        # A port free when asked for may be taken by another test before
        # QEMU binds it; that boot ends at once, and another port is tried
        # (the serial device is set up before the network one, so the relay
        # has not seen the failed boot).
        got = self.con.until(b"# ", wait)
        for _ in range(2):
            if got is not None or b"Address already in use" not in self.con.buf:
                break
            self.con.proc.wait()
            self.argv[self.argv.index("--sio1-port") + 1] = str(free_port())
            self.con = Console(self.argv, self.log)
            got = self.con.until(b"# ", wait)
        if got is not None:
            self.con.type(b'PS1="@k""p@ "\r')
            if self.con.until(PROMPT, wait) is not None:
                return None
        try:
            why = "QEMU ended (exit %d)" % self.con.proc.wait(timeout=2)
        except subprocess.TimeoutExpired:
            why = "no prompt after %.0f s" % (time.monotonic() - t0)
        return "%s; its console's last words: %r" % (why, self.con.buf[-300:].decode(
            "utf-8", "replace"))

    def tnp(self):
        out = ""
        for line in ("add family fxp0 0 tnp", "add address fxp0 0 tnp %d" % self.node):
            out += self.con.run("echo '%s' | rtcfg -idr -" % line, 60) or "(no prompt)\n"
        return out


def data_segments(relay, frm, since):
    """(sequence number) of each RDP data segment node frm sent."""
    seqs = []
    for t, node, f in list(relay.frames):
        if t < since or node != frm:
            continue
        p = tsw.parse(f)
        if p is None or p[1] != 3:
            continue
        seg = p[4]
        if len(seg) >= 16 and struct.unpack("!H", seg[6:8])[0] > 0:
            seqs.append(struct.unpack("!I", seg[8:12])[0])
    return seqs


def transfer(g4, g5, relay, records, size, faults):
    relay.faults = faults
    for k in relay.applied:
        relay.applied[k] = 0
    since = time.monotonic()
    g5.con.type(b"rdpxfer -l -p 7400\r")
    if g5.con.until(b"rdpxfer: listening on port 7400", 60) is None:
        return None, "the receiver did not start"
    sent = None
    for _ in range(30):   # until node 4 has heard node 5's hellos
        sent = g4.con.run("rdpxfer -p 7400 -n %d -s %d 5" % (records, size), 900)
        if sent is None or "connect to node" not in sent:
            break
        time.sleep(1)
    got = g5.con.until(PROMPT, 60)
    got = got.decode("utf-8", "replace") if got is not None else ""
    seqs = data_segments(relay, 4, since)
    resends = len(seqs) - len(set(seqs))
    return {"sent": sent or "", "received": got, "resends": resends,
            "segments": len(seqs), "applied": dict(relay.applied)}, None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--boot", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--records", type=int, default=1024)
    ap.add_argument("--size", type=int, default=1024)
    ap.add_argument("--runs", default="clean,faults")
    ap.add_argument("--bench", action="store_true")
    ap.add_argument("--boot-wait", type=int, default=300)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    relay = tsw.Relay()
    threading.Thread(target=relay.run, daemon=True).start()
    guests = {n: Guest(a, n, relay.port(n), os.path.join(a.work, "rdp-node%d.log" % n))
              for n in (4, 5)}
    errors = []
    try:
        for n, g in guests.items():
            why = g.up(a.boot_wait)
            if why is not None:
                errors.append("node %d: no shell: %s" % (n, why))
        if not errors:
            for n, g in guests.items():
                out = g.tnp()
                if out.count(": ok") < 2:
                    errors.append("node %d: TNP not configured: %r" % (n, out[-300:]))
        for run in a.runs.split(",") if not errors else ():
            records = a.records if run == "clean" else max(a.records // 4, 64)
            t0 = time.monotonic()
            r, e = transfer(guests[4], guests[5], relay, records, a.size, run == "faults")
            secs = time.monotonic() - t0
            if e:
                errors.append("%s: %s" % (run, e))
                continue
            ok = re.search(r"rdpxfer: received (\d+) records .*: ok", r["received"])
            said = re.search(r"rdpxfer: receiver says ok (\d+)", r["sent"])
            rate = re.search(r"rdpxfer: sent \d+ records in ([\d.]+) s, (\d+) records/s", r["sent"])
            print("| %s: %s%s | relay %s, %d data segments, %d resends" % (
                run, r["sent"].strip().replace("\n", " | "), r["received"].strip().splitlines()[-1:]
                if r["received"] else "", r["applied"], r["segments"], r["resends"]))
            if not ok or int(ok.group(1)) != records or not said:
                errors.append("%s: the records did not all arrive in order: %r / %r" %
                              (run, r["sent"][-300:], r["received"][-300:]))
            elif a.bench and rate:
                print("bench:   rdp %-6s %6d records of %d bytes: %8s records/s, %.2f MB/s, "
                      "resends %d (%.2f %%), relay faults %s, %.0f s" % (
                          run, records, a.size, rate.group(2),
                          records * a.size / float(rate.group(1)) / 1e6 if float(rate.group(1)) else 0,
                          r["resends"], 100.0 * r["resends"] / records,
                          sum(r["applied"].values()), secs))
    finally:
        for g in guests.values():
            try:
                g.con.type(b"reboot\r")
            except OSError:
                pass
        time.sleep(2)
        for g in guests.values():
            if g.con.proc.poll() is None:
                g.con.proc.kill()
        relay.stop = True
    for e in errors:
        print("FAIL rdp_guests: " + e)
    print("rdp_guests: %s" % ("FAIL" if errors else "ok"))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
