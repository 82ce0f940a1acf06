#!/usr/bin/env python3
"""Boots the plain kernel with a BIOS image of our own making (QEMU's
SeaBIOS with a marked block in its unused first bytes, given with -bios)
and runs the gpio program with that image at /etc/bios.img: its
tosk_mapped case reads the "bios" node over the top 256 KiB below 4 GiB
and must find the image byte for byte."""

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

SEABIOS = ("/usr/share/seabios/bios-256k.bin", "/usr/share/qemu/bios-256k.bin")
MARK = b"Kestova flash window test image\0"


def find_seabios():
    for p in SEABIOS:
        if os.path.exists(p):
            return p
    out = subprocess.run([srun.krun.QEMU, "-L", "help"], capture_output=True, text=True).stdout
    for d in out.split():
        p = os.path.join(d, "bios-256k.bin")
        if os.path.exists(p):
            return p
    return None


def marked_bios(src, dst):
    """SeaBIOS's 256 KiB image starts with unused zero bytes: 4 KiB of them
    become a pattern, so only this image can match."""
    data = bytearray(open(src, "rb").read())
    if len(data) != 0x40000 or any(data[:0x1000]):
        raise SystemExit("%s: not the 256 KiB image with a free start" % src)
    block = (MARK * (0x1000 // len(MARK) + 1))[:0x1000]
    data[:0x1000] = bytes((b ^ (i * 37)) & 0xFF for i, b in enumerate(block))
    with open(dst, "wb") as f:
        f.write(data)


def image(args, work, bios):
    os.makedirs(work, exist_ok=True)
    manifest = os.path.join(work, "select.manifest")
    with open(os.path.join(os.path.dirname(args.rootimage), "root.manifest")) as f:
        lines = f.read()
    sel = os.path.join(work, "systest.select")
    with open(sel, "w") as f:
        f.write("gpio\n")
    lines += "/etc/systest.select\tfile\t%s\t0444\t0\t0\n" % sel
    lines += "/etc/bios.img\tfile\t%s\t0444\t0\t0\n" % bios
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
    work = os.path.join(args.work, "bios")
    os.makedirs(work, exist_ok=True)
    src = find_seabios()
    if src is None:
        print("bios: FAILED (no bios-256k.bin beside QEMU)")
        return 1
    bios = os.path.join(work, "bios.img")
    marked_bios(src, bios)
    image(args, work, bios)
    # gpio's 1-wire models time the pulses its drivers bit-bang: guest time
    # that follows the instruction count, as in its own boot (run.py).
    status, out = pb.boot(args, work, 128, [], extra=["-bios", bios] + pb.krun.ICOUNT)
    with open(os.path.join(work, "console"), "w") as f:
        f.write("\n".join(out) + "\n")
    problems, passed, failed = srun.judge(out, status, args.timeout)
    if not any(l.startswith("ok gpio.tosk_mapped") for l in passed):
        problems.append("gpio.tosk_mapped did not pass")
    if not any("the bios window compared with /etc/bios.img" in l for l in out):
        problems.append("the program did not compare the image")
    if problems:
        print("bios: FAILED (%s)" % "; ".join(problems))
        print("\n".join("  | " + l for l in out[-40:]))
        return 1
    print("bios: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
