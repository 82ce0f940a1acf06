#!/usr/bin/env python3
"""Boots the plain kernel with a QEMU usb-storage stick behind EHCI (pc's
usb-ehci) and behind UHCI (piix3-usb-uhci) and runs the umassdisk
program: its size and per-MiB CRC-32s must be the image's, the block it
writes at 1 MiB must be in the image file after QEMU exits, and when it
says "@umass unplug" the stick is pulled through the monitor, which must
end its reads with an error and no panic. A third boot (EHCI) runs the
umasspass program: the stick's SCSI commands through its pass-through
node, every MiB read by READ(10) against the image."""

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


ub = load("usb_boots")
eb = load("ehci_boots")
pb = ub.pb
srun = pb.srun

MIB = 1 << 20
SIZE = 4 * MIB
# Whether the stick is pulled during the reads (the mode file says "pull")
# or stays ("keep"); behind both controllers it is pulled.
CONTROLLERS = [("ehci", "usb-ehci,id=hc,addr=5", True),
               ("uhci", "piix3-usb-uhci,id=hc,addr=5", True)]
CRC = re.compile(r"@umass crc (\d+) ([0-9a-f]{8})")
WRITTEN = b"written through umass, CAM and da"


def stick(path):
    with open(path, "wb") as f:
        for i in range(SIZE // 4096):
            f.write(bytes(((i * 131 + k * 7) ^ (k >> 3)) & 0xff for k in range(4096)))
    with open(path, "rb") as f:
        return f.read()


def check(args, name, controller, pull):
    work = os.path.join(args.work, name)
    os.makedirs(work, exist_ok=True)
    eb.image(args, work, "pull" if pull else "keep", program="umassdisk")
    path = os.path.join(work, "stick.img")
    data = stick(path)
    sock = os.path.join(work, "monitor.sock")
    if os.path.exists(sock):
        os.unlink(sock)
    pulled = []

    def on_line(text, proc):
        if "@umass unplug" in text and not pulled:
            pulled.append(ub.monitor(sock, "device_del stick"))
    extra = ["-device", controller,
             "-drive", "if=none,id=stickdrive,format=raw,file=%s" % path,
             "-device", "usb-storage,id=stick,bus=hc.0,drive=stickdrive",
             "-monitor", "unix:%s,server=on,wait=off" % sock]
    status, out = pb.boot(args, work, 128, [], extra=extra, on_line=on_line)
    problems, passed, failed = srun.judge(out, status, args.timeout)
    if not any("@umass size %d" % SIZE in l for l in out):
        problems.append("no size %d reported" % SIZE)
    crcs = {int(m.group(1)): m.group(2) for m in map(CRC.search, out) if m}
    want = {off: "%08x" % zlib.crc32(data[off:off + MIB]) for off in range(0, SIZE, MIB)}
    if crcs != want:
        problems.append("CRCs %r, image %r" % (crcs, want))
    with open(path, "rb") as f:
        f.seek(MIB)
        block = f.read(512)
    if not block.startswith(WRITTEN):
        problems.append("the written block is not in the image: %r" % block[:40])
    if pull and not pulled:
        problems.append("the stick was never pulled")
    return problems, out


PASSCRC = re.compile(r"@umass passcrc (\d+) ([0-9a-f]{8})")


def check_pass(args):
    """The stick behind EHCI through its pass-through node: the size READ
    CAPACITY gives and every MiB read by READ(10) against the image."""
    work = os.path.join(args.work, "pass")
    os.makedirs(work, exist_ok=True)
    eb.image(args, work, "keep", program="umasspass")
    path = os.path.join(work, "stick.img")
    data = stick(path)
    extra = ["-device", "usb-ehci,id=hc,addr=5",
             "-drive", "if=none,id=stickdrive,format=raw,file=%s" % path,
             "-device", "usb-storage,id=stick,bus=hc.0,drive=stickdrive"]
    status, out = pb.boot(args, work, 128, [], extra=extra)
    problems, passed, failed = srun.judge(out, status, args.timeout)
    if not any("@umass passsize %d" % SIZE in l for l in out):
        problems.append("no pass-through size %d reported" % SIZE)
    crcs = {int(m.group(1)): m.group(2) for m in map(PASSCRC.search, out) if m}
    want = {off: "%08x" % zlib.crc32(data[off:off + MIB]) for off in range(0, SIZE, MIB)}
    if crcs != want:
        problems.append("pass-through CRCs %r, image %r" % (crcs, want))
    return problems, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--rootimage", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=patience(240))
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    failures = 0
    runs = [(name, lambda c=controller, p=pull, n=name: check(args, n, c, p))
            for name, controller, pull in CONTROLLERS]
    runs.append(("pass", lambda: check_pass(args)))
    for name, run in runs:
        problems, out = run()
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
