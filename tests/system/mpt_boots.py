#!/usr/bin/env python3
"""Boots the plain kernel with QEMU's LSI SAS1068 (mptsas1068) and SCSI
disks on its bus, each boot running programs of the root image:
  sas     the mpt program (attach messages, dev.mpt.0 sysctls) and mptdisk
          "units" over four scsi-hd units and LUNs: their sizes, raw I/O
          against the pattern disk, a write the host finds in its image;
  dadisk  the da program of the memory SIM's disk (tests/system/mkda.py's
          image) against a scsi-hd holding the same image;
  root    the root file system on da0 (a UFS1 volume of the selected
          programs), those programs run from it, and the file mptdisk
          writes there read back from the image with sleuthkit;
  pass    the umasspass program's SCSI commands through da0's
          pass-through node, da0 a scsi-hd here: READ CAPACITY's size and
          the CRC-32 of every MiB read by READ(10) against the image."""

import argparse
import importlib.util
import os
import re
import sys
import zlib
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
from patience import patience  # noqa: E402  (boot limits that grow with the load)

HERE = os.path.dirname(os.path.abspath(__file__))


def load(name):
    where = importlib.util.spec_from_file_location(name, os.path.join(HERE, name + ".py"))
    mod = importlib.util.module_from_spec(where)
    where.loader.exec_module(mod)
    return mod


pb = load("platform_boots")
ata_check = load("ata_check")
core_check = load("core_check")
mkda = load("mkda")
srun = pb.srun

MIB = 1 << 20
CONSOLE = ["mpt0: <LSILogic SAS/SATA Adapter>", "mpt0: MPI Version=1.5.0.0"]
# (name, scsi-id, lun, MiB); the 2 MiB unit carries mkda's pattern.
UNITS = [("u0", 0, 0, 1), ("u1", 1, 0, 2), ("u3", 3, 0, 3), ("u0l1", 0, 1, 4)]
WRITE_AT = MIB + 8192
WRITTEN = b"written through mpt, CAM and da"
ROOT_PROGRAMS = "mptdisk,mpt,descrip,dirs,exec,pipe,proc,signals,time,rootrw"
ROOT_TEXT = b"written to the root file system on da0 over mpt\n"


def pattern(off, n):
    return bytes(((o * 7) + (o >> 9)) & 0xff for o in range(off, off + n))


def written():
    data = bytearray(((i * 31 + (i >> 7)) ^ 0xA5) & 0xff for i in range(65536))
    data[:len(WRITTEN)] = WRITTEN
    return bytes(data)


def root_tree(args, work, select, mode, more=()):
    """The selected programs' tree with the mode files; its manifest."""
    os.makedirs(work, exist_ok=True)
    manifest = os.path.join(work, "select.manifest")
    with open(os.path.join(os.path.dirname(args.rootimage), "root.manifest")) as f:
        lines = f.read()
    files = [("systest.select", select.replace(",", "\n") + "\n"), ("mpt.mode", "sas\n"),
             ("mptdisk.mode", mode + "\n")] + list(more)
    for name, text in files:
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
        lines += "/etc/%s\tfile\t%s\t0444\t0\t0\n" % (name, os.path.join(work, name))
    with open(manifest, "w") as f:
        f.write(lines)
    pb.subprocess.run([sys.executable, os.path.join(HERE, "mkroot.py"),
                       "--xorriso", pb.shutil.which("xorriso") or "xorriso",
                       "--stage", os.path.join(work, "select.stage"),
                       "--out", os.path.join(work, "root.iso"), manifest], check=True,
                      stdout=pb.subprocess.DEVNULL)
    return manifest


def disk(work, name, data):
    path = os.path.join(work, name + ".img")
    with open(path, "wb") as f:
        f.write(data)
    return path


def judged(args, out, status, problems):
    more, passed, failed = srun.judge(out, status, args.timeout)
    if not passed:
        more.append("no case passed")
    return problems + more


def check_sas(args, work):
    root_tree(args, work, "mpt,mptdisk", "units")
    extra = ["-device", "mptsas1068,id=mpt,addr=3"]
    paths = {}
    for name, target, lun, mib in UNITS:
        data = pattern(0, mib * MIB) if mib == 2 else bytes(mib * MIB)
        paths[name] = disk(work, name, data)
        extra += ["-drive", "if=none,id=%s,format=raw,file=%s" % (name, paths[name]),
                  "-device", "scsi-hd,drive=%s,bus=mpt.0,scsi-id=%d,lun=%d" % (name, target, lun)]
    status, out = pb.boot(args, work, 128, [], extra=extra)
    problems = []
    for want in CONSOLE:
        if not any(want in l for l in out):
            problems.append("no %r on the console" % want)
    sizes = sorted(int(l.split()[-1]) for l in out if l.startswith("@mpt unit da"))
    if sizes != sorted(mib * MIB for _, _, _, mib in UNITS):
        problems.append("units of sizes %r" % sizes)
    with open(paths["u1"], "rb") as f:
        f.seek(WRITE_AT)
        if f.read(65536) != written():
            problems.append("the written 64 KiB are not in the image")
    return judged(args, out, status, problems), out


def check_dadisk(args, work):
    root_tree(args, work, "dadisk", "none")
    path = os.path.join(work, mkda.image(work))
    extra = ["-device", "mptsas1068,id=mpt,addr=3",
             "-drive", "if=none,id=dad,format=raw,file=%s" % path,
             "-device", "scsi-hd,drive=dad,bus=mpt.0,scsi-id=0"]
    status, out = pb.boot(args, work, 128, [], extra=extra)
    return judged(args, out, status, []), out


def check_root(args, work):
    manifest = root_tree(args, work, ROOT_PROGRAMS, "root")
    qemu = ata_check.root_disk(work, "mpt", manifest)
    qemu = ["-m", "128", "-rtc", "base=2020-01-01T00:00:00"] + qemu
    status, out = pb.krun.boot(os.path.abspath(args.kernel), work, qemu,
                               "vfs.root.mountfrom=ufs:/dev/da0", args.timeout,
                               stop_on="Manual root filesystem specification:")
    problems = []
    if not any("@mpt root file written" in l for l in out):
        problems.append("mptdisk wrote no file on the root")
    image = os.path.join(work, "root-mpt.ufs")
    data = core_check.icat(image, "mptroot.txt", os.path.join(work, "mptroot.txt"))
    if data != ROOT_TEXT + pattern(0, 100000):
        problems.append("the image's /mptroot.txt is %r" %
                        (None if data is None else data[:60]))
    return judged(args, out, status, problems), out


PASSCRC = re.compile(r"@umass passcrc (\d+) ([0-9a-f]{8})")
PASS_MIB = 4


def check_pass(args, work):
    root_tree(args, work, "umasspass", "none", [("umasspass.mode", "mpt\n")])
    data = pattern(0, PASS_MIB * MIB)
    path = disk(work, "pass", data)
    extra = ["-device", "mptsas1068,id=mpt,addr=3",
             "-drive", "if=none,id=pd,format=raw,file=%s" % path,
             "-device", "scsi-hd,drive=pd,bus=mpt.0,scsi-id=0"]
    status, out = pb.boot(args, work, 128, [], extra=extra)
    problems = []
    if not any("@umass passsize %d" % len(data) in l for l in out):
        problems.append("no pass-through size %d reported" % len(data))
    crcs = {int(m.group(1)): m.group(2) for m in map(PASSCRC.search, out) if m}
    want = {off: "%08x" % zlib.crc32(data[off:off + MIB]) for off in range(0, len(data), MIB)}
    if crcs != want:
        problems.append("pass-through CRCs %r, image %r" % (crcs, want))
    return judged(args, out, status, problems), out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--rootimage", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=patience(300))
    ap.add_argument("--only", help="one boot: sas, dadisk, root or pass")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    failures = 0
    for name, check in (("sas", check_sas), ("dadisk", check_dadisk), ("root", check_root),
                        ("pass", check_pass)):
        if args.only and args.only != name:
            continue
        problems, out = check(args, os.path.join(args.work, name))
        with open(os.path.join(args.work, name + ".console"), "w") as f:
            f.write("\n".join(out) + "\n")
        if problems:
            failures += 1
            print("%s: FAILED (%s)" % (name, "; ".join(problems)))
            print("\n".join("  | " + l for l in out[-40:]))
        else:
            print("%s: ok" % name)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
