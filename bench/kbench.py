#!/usr/bin/env python3
"""Boot the test kernel with only its benchmark cases selected and
ktest.bench set, and print their "bench:" lines. Fails when the kernel
does not report every case passed."""

import re
import subprocess
import sys

QEMU = "qemu-system-i386"


def main():
    kernel = sys.argv[1]
    cmd = [QEMU, "-M", "pc", "-display", "none", "-serial", "stdio",
           "-monitor", "none", "-no-reboot", "-nodefaults", "-m", "64",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", kernel, "-append", "ktest.select=bench_ ktest.bench=1"]
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL, timeout=600).stdout
    text = out.decode("utf-8", "replace")
    ok = False
    for line in text.splitlines():
        line = line.rstrip("\r")
        if line.startswith("bench:") or line.startswith("FAIL"):
            print(line)
        m = re.match(r"^(\d+) passed, (\d+) failed", line)
        if m and int(m.group(2)) == 0 and int(m.group(1)) > 0:
            ok = True
    if not ok:
        print(text[-2000:])
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
