#!/usr/bin/env python3
"""sync then reboot keeps the data: the plain kernel runs only the program
syncboot, with a UFS1 volume made by makefs (holding "phase1", and the
order "KESTOVA-SYNCBOOT" in its first sector, which UFS1 leaves unused)
as PIIX3's ata0 master. The first boot writes a tree on it, removes
"phase1", calls sync, waits for the writes and reboots without the
kernel's own sync (the volume stays mounted, unclean). The host then reads
the image with sleuthkit: every file of the tree whole, the removed names
gone. A second boot of the same disk finds no "phase1", mounts the volume
and checks every byte from the guest."""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ufsimg  # noqa: E402
import importlib.util  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
from patience import patience  # noqa: E402  (boot limits that grow with the load)

run_mod = importlib.util.spec_from_file_location("sysrun", os.path.join(HERE, "run.py"))
sysrun = importlib.util.module_from_spec(run_mod)
run_mod.loader.exec_module(sysrun)
krun = sysrun.krun

ORDER = b"KESTOVA-SYNCBOOT"
# syncboot.c's tree: path on the volume, size, seed.
TREE = [("big", 1536 * 1024, 1), ("dir/mid", 100000, 2), ("dir/renamed", 5000, 3),
        ("dir/sub/tiny", 10, 4)]
GONE = ["gone", "first", "phase1"]


def pattern(length, seed):
    """syncboot.c's pattern(off, seed) for off in 0..length-1."""
    return bytes(((o * 13) ^ (o >> 10) ^ (seed * 29)) & 0xFF for o in range(length))


def make_disk(work):
    stage = os.path.join(work, "sync.stage")
    os.makedirs(stage, exist_ok=True)
    open(os.path.join(stage, "phase1"), "wb").close()
    img = os.path.abspath(os.path.join(work, "sync-ad0.img"))
    if os.path.exists(img):
        os.unlink(img)
    subprocess.run(["makefs", "-t", "ffs", "-o", "version=1", "-s", "8m", img, stage],
                   check=True, stdout=subprocess.DEVNULL)
    with open(img, "r+b") as f:
        f.write(ORDER + b" reboot\n")
    return img


def boot(args, img, tag):
    work = os.path.join(args.work, tag)
    os.makedirs(work, exist_ok=True)
    drive = ["-drive", "if=none,id=syncad0,format=raw,file=%s" % img,
             "-device", "ide-hd,drive=syncad0,bus=ide.0,unit=0"]
    status, out = krun.boot(os.path.abspath(args.kernel), args.work,
                            ["-m", "128", "-initrd", os.path.join(args.work, "root.iso") +
                             " type=md_image", "-rtc", "base=2020-01-01T00:00:00"] + drive,
                            "vfs.root.mountfrom=cd9660:/dev/md0", args.timeout,
                            stop_on="Manual root filesystem specification:")
    with open(os.path.join(args.work, tag + ".console"), "w") as f:
        f.write("\n".join(out) + "\n")
    return status, out


def host_view(img):
    """What sleuthkit reads on the image: the problems."""
    problems = []
    fls = subprocess.run(["fls", "-r", "-p", img], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT).stdout.decode(errors="replace")
    # Removed names show as "r/- * N:": not live.
    names = set(l.split("\t", 1)[1].strip() for l in fls.splitlines()
                if "\t" in l and " * " not in l.split("\t", 1)[0])
    vol = ufsimg.Volume(open(img, "rb").read())
    for path, size, seed in TREE:
        if path not in names:
            problems.append("fls does not list %s" % path)
            continue
        ino = vol.lookup(path)
        got = subprocess.run(["icat", img, str(ino)], stdout=subprocess.PIPE).stdout
        if got != pattern(size, seed):
            problems.append("icat %s: %d bytes, not the %d written" % (path, len(got), size))
    for gone in GONE:
        if gone in names:
            problems.append("fls still lists %s" % gone)
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True, help="the plain kernel")
    ap.add_argument("--rootimage", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=patience(300))
    args = ap.parse_args()
    args.work = os.path.abspath(args.work)
    os.makedirs(args.work, exist_ok=True)
    sysrun.select_image(args.rootimage, args.work, "syncboot")
    img = make_disk(args.work)
    problems = []
    status, out = boot(args, img, "first")
    if not any("syncboot: phase write" in l for l in out):
        problems.append("first boot: the program did not write")
    if not any("syncboot: synced, rebooting without sync" in l for l in out):
        problems.append("first boot: no sync and reboot")
    if any(l.startswith(("panic:", "FAIL ")) or "run.py: timed out" in l for l in out):
        problems.append("first boot: %s" % next(
            l for l in out if l.startswith(("panic:", "FAIL ")) or "timed out" in l))
    if any("syncing disks" in l for l in out):
        problems.append("first boot: the kernel synced at the reboot")
    if status != 0:
        problems.append("first boot: QEMU exit status %s" % status)
    if not problems:
        problems += ["host: " + p for p in host_view(img)]
    if not problems:
        status, out = boot(args, img, "second")
        found, passed, failed = sysrun.judge(out, status, args.timeout)
        problems += ["second boot: " + p for p in found]
        if not any("syncboot: phase check" in l for l in out):
            problems.append("second boot: the program did not check")
        if "ok syncboot.reboot" not in [l.strip() for l in passed]:
            problems.append("second boot: no ok syncboot.reboot")
    if problems:
        print("FAIL sync-reboot: %s" % problems[0])
        for p in problems[1:]:
            print("  " + p)
        print("\n".join("  | " + l for l in out[-30:]))
        return 1
    print("ok sync-reboot: %d files kept across a reboot without the kernel's sync" % len(TREE))
    return 0


if __name__ == "__main__":
    sys.exit(main())
