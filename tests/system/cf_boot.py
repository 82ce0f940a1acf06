#!/usr/bin/env python3
"""Boots the plain kernel on QEMU's q35 with its SATA function off, so the
machine has no ATA controller (only the static hints' empty ISA channels),
and runs the gpioboard program,
which on this boot (/etc/cf_noata) runs its cf_no_ata case alone: the
CompactFlash slot's removal finds no controller and says so, an insertion
finds no card on the empty legacy channel."""

import argparse
import os
import subprocess
import sys

import importlib.util
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
from patience import patience  # noqa: E402  (boot limits that grow with the load)

_spec = importlib.util.spec_from_file_location(
    "platform_boots", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                   "platform_boots.py"))
pb = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(pb)
srun = pb.srun


def image(args, work):
    os.makedirs(work, exist_ok=True)
    manifest = os.path.join(work, "select.manifest")
    with open(os.path.join(os.path.dirname(args.rootimage), "root.manifest")) as f:
        lines = f.read()
    for name, text in (("systest.select", "gpioboard\n"), ("cf_noata", "q35,sata=off\n")):
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
        lines += "/etc/%s\tfile\t%s\t0444\t0\t0\n" % (name, os.path.join(work, name))
    with open(manifest, "w") as f:
        f.write(lines)
    subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "mkroot.py"),
                    "--xorriso", pb.shutil.which("xorriso") or "xorriso",
                    "--stage", os.path.join(work, "select.stage"),
                    "--out", os.path.join(work, "root.iso"), manifest], check=True,
                   stdout=subprocess.DEVNULL)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--rootimage", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=patience(240))
    args = ap.parse_args()
    work = os.path.join(args.work, "noata")
    image(args, work)
    # gpioboard's 1-wire models time the pulses its drivers bit-bang: guest
    # time that follows the instruction count, as in its own boot (run.py).
    status, out = pb.boot(args, work, 128, [], extra=["-M", "q35,sata=off"] + pb.krun.ICOUNT)
    with open(os.path.join(work, "console"), "w") as f:
        f.write("\n".join(out) + "\n")
    problems, passed, failed = srun.judge(out, status, args.timeout)
    if not any(l.startswith("ok gpioboard.cf_no_ata") for l in passed):
        problems.append("gpioboard.cf_no_ata did not pass")
    if len(passed) != 1:
        problems.append("%d cases ran, not the one" % len(passed))
    if any(l.startswith("atapci") for l in out):
        problems.append("the machine has an ATA controller")
    if problems:
        print("noata: FAILED (%s)" % "; ".join(problems))
        print("\n".join("  | " + l for l in out[-40:]))
        return 1
    print("noata: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
