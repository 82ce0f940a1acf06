#!/usr/bin/env python3
"""Boots the plain kernel with QEMU's LSI SAS1068 (mptsas1068 in slot 3,
a SCSI disk on its bus) and runs the mpt program: the controller's attach
messages on the console and its dev.mpt.0 sysctls from a user program."""

import argparse
import importlib.util
import os
import sys

_spec = importlib.util.spec_from_file_location(
    "platform_boots", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                   "platform_boots.py"))
pb = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(pb)
srun = pb.srun

CONSOLE = ["mpt0: <LSILogic SAS/SATA Adapter>", "mpt0: MPI Version=1.5.0.0"]


def image(args, work):
    os.makedirs(work, exist_ok=True)
    manifest = os.path.join(work, "select.manifest")
    with open(os.path.join(os.path.dirname(args.rootimage), "root.manifest")) as f:
        lines = f.read()
    for name, text in (("systest.select", "mpt\n"), ("mpt.mode", "sas\n")):
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
        lines += "/etc/%s\tfile\t%s\t0444\t0\t0\n" % (name, os.path.join(work, name))
    with open(manifest, "w") as f:
        f.write(lines)
    pb.subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "mkroot.py"),
                       "--xorriso", pb.shutil.which("xorriso") or "xorriso",
                       "--stage", os.path.join(work, "select.stage"),
                       "--out", os.path.join(work, "root.iso"), manifest], check=True,
                      stdout=pb.subprocess.DEVNULL)
    disk = os.path.join(work, "mpt-disk.img")
    with open(disk, "wb") as f:
        f.write(bytes(1 << 20))
    return ["-device", "mptsas1068,id=mpt,addr=3",
            "-drive", "if=none,id=mptd,format=raw,file=%s" % disk,
            "-device", "scsi-hd,drive=mptd,bus=mpt.0,scsi-id=0"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--rootimage", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=240)
    args = ap.parse_args()
    work = os.path.join(args.work, "sas")
    extra = image(args, work)
    status, out = pb.boot(args, work, 128, [], extra=extra)
    problems, passed, failed = srun.judge(out, status, args.timeout)
    if not passed:
        problems.append("no case passed")
    for want in CONSOLE:
        if not any(want in l for l in out):
            problems.append("no %r on the console" % want)
    with open(os.path.join(args.work, "sas.console"), "w") as f:
        f.write("\n".join(out) + "\n")
    if problems:
        print("sas: FAILED (%s)" % "; ".join(problems))
        print("\n".join("  | " + l for l in out[-40:]))
        return 1
    print("sas: ok (%d passed)" % len(passed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
