#!/usr/bin/env python3
"""A routing daemon's route changes with replication clients following, in
user space: the plain kernel with the system image (only the program
rtbench, tests/system/rtbench.c). rtcfg adds, changes and deletes 600
routes each (one request at a time, each answered) while 0, 1, 2 and 7
rtmirror clients (IDR, a comparison with the kernel's dump at every
drained queue) follow; the changes per second are printed per row, and
every client must end equal to the kernel. The boot counts instructions
(QEMU -icount, one a nanosecond, as bench/kbench.py --icount), idle
time included, so the rows do not move with the machine's load. Fails unless every row passed.

  rtsock_ubench.py --kernel K --rootimage ISO --work DIR
"""
import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    ap = argparse.ArgumentParser()
    for a in ("--kernel", "--rootimage", "--work"):
        ap.add_argument(a, required=True)
    args = ap.parse_args()
    run = os.path.join(HERE, "..", "tests", "system", "run.py")
    env = dict(os.environ, KTEST_ICOUNT_SHIFT="0")
    r = subprocess.run([sys.executable, run, "--kernel", args.kernel, "--rootimage",
                        args.rootimage, "--work", args.work, "--program", "rtbench"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    with open(os.path.join(args.work, "system.console"), errors="replace") as f:
        console = f.read()
    for line in console.splitlines():
        if line.startswith("bench:") or line.startswith("FAIL"):
            print(line.rstrip("\r"))
    ok = r.returncode == 0 and re.search(r"^system: [1-9]\d* passed, 0 failed", console, re.M)
    if not ok:
        print(console[-2000:])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
