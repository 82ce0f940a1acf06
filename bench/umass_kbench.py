#!/usr/bin/env python3
"""USB mass storage through CAM behind EHCI and behind UHCI in one boot:
QEMU's usb-ehci and PIIX3 UHCI, each with a usb-storage on the same 8 MiB
image (read-only, so both may open it; slots 3 and 5, whose interrupt
links nothing else shares), the test kernel booted with only
bench_umass selected. Prints the "bench:" lines (MiB/s of each and their
ratio); fails unless the case passed.

  umass_kbench.py KERNEL
"""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kbench  # noqa: E402


def main():
    kernel = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        img = os.path.join(tmp, "stick.img")
        with open(img, "wb") as f:
            f.write(bytes(range(256)) * (8 << 12))
        drive = "if=none,id=%s,format=raw,readonly=on,file.locking=off,file=" + img
        cmd = [kbench.QEMU, "-M", "pc", "-display", "none", "-serial", "stdio",
               "-monitor", "none", "-no-reboot", "-nodefaults", "-m", "128",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
               "-device", "usb-ehci,id=ehci,addr=3",
               "-device", "piix3-usb-uhci,id=uhci,addr=5",
               "-drive", drive % "hs", "-device", "usb-storage,bus=ehci.0,drive=hs",
               "-drive", drive % "fs", "-device", "usb-storage,bus=uhci.0,drive=fs",
               "-kernel", kernel,
               "-append", "ktest.select=bench_umass ktest.bench=1 ktest.umass_bench=1"]
        out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, timeout=kbench.patience(1200)).stdout
        return 0 if kbench.report(out, 3000) else 1


if __name__ == "__main__":
    sys.exit(main())
