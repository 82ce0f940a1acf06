#!/usr/bin/env python3
"""Saves QEMU's firmware area (physical 0xf0000, 64 KB, with the MP table
the firmware built) through the monitor's pmemsave, then runs the given
host test command with KESTOVA_FSEG naming the file.
  fseg_save.py --out FILE [--qemu QEMU] -- COMMAND..."""

import argparse
import os
import subprocess
import sys
import time


def save(qemu, out, tries=5):
    for attempt in range(tries):
        if os.path.exists(out):
            os.unlink(out)
        proc = subprocess.Popen(
            [qemu, "-M", "pc", "-m", "64", "-nodefaults", "-display", "none",
             "-serial", "none", "-monitor", "stdio", "-no-reboot"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The firmware builds its tables in the first moments after reset;
        # a loaded host gets longer on each try.
        time.sleep(2 + 3 * attempt)
        proc.communicate(("pmemsave 0xf0000 0x10000 \"%s\"\nquit\n" % out).encode(),
                         timeout=60)
        if os.path.exists(out):
            with open(out, "rb") as f:
                data = f.read()
            if len(data) == 0x10000 and b"_MP_" in data and b"PCMP" in data:
                return True
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--qemu", default=os.environ.get("KTEST_QEMU", "qemu-system-i386"))
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    cmd = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not save(args.qemu, args.out):
        print("fseg_save: QEMU's firmware area holds no MP table")
        return 1
    env = dict(os.environ, KESTOVA_FSEG=os.path.abspath(args.out))
    out = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    text = out.stdout.decode("utf-8", "replace")
    print(text)
    if "[  SKIPPED ]" in text or "[  PASSED  ] 0 tests" in text:
        print("fseg_save: the firmware test did not run")
        return 1
    return out.returncode


if __name__ == "__main__":
    sys.exit(main())
