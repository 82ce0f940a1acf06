#!/usr/bin/env python3
"""RDP beside UDP over TNP between two test kernels: boots nodes 4 and 5
with only bench_tnp selected and ktest.bench set, each on a socket netdev
joined by the relay of tests/kernel/tnp_sock_wire.py (no faults), and
prints node 4's "bench:" lines. Fails unless both report the case passed.

  tnp_kbench.py KERNEL [--smoke]   (--smoke: 16 records a pass, for ctest)
"""

import os
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "kernel"))
import kbench  # noqa: E402
import tnp_sock_wire as wire  # noqa: E402


def main():
    kernel = sys.argv[1]
    smoke = "--smoke" in sys.argv[2:]
    relay = wire.Relay()
    threading.Thread(target=relay.run, daemon=True).start()
    append = "ktest.select=bench_tnp ktest.bench=1" + (" ktest.tnpbench=smoke" if smoke else "")
    lines = {4: [], 5: []}
    done = {4: threading.Event(), 5: threading.Event()}
    for node in (4, 5):
        threading.Thread(target=wire.boot, args=(kernel, node, relay.port(node), lines[node],
                                                 done[node], append), daemon=True).start()
    for node in (4, 5):
        done[node].wait(kbench.patience(1200))
    relay.stop = True
    ok = True
    for node in (4, 5):
        ls = [l for _, l in lines[node]]
        for l in ls:
            if l.startswith("bench:") or l.startswith("FAIL") or l.startswith("tnp-bench: r"):
                print(("" if l.startswith("bench:") else "[%d] " % node) + l)
        if not any(" 0 failed," in l and "passed," in l and not l.startswith("0 passed")
                   for l in ls):
            ok = False
            sys.stdout.write("".join("[%d] %s\n" % (node, l) for l in ls[-30:]))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
