#!/usr/bin/env python3
"""Boot the test kernel with only the FAT benchmark selected: a FAT32
volume of mkfs.fat (md1) and a UFS2 volume of makefs (md2), each holding
an empty file "big", behind the cd9660 root slot (md0, the same small
image kbench.py makes). Prints the "bench:" lines; fails when the kernel
does not report the case passed."""

import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kbench  # noqa: E402

QUIET = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)


def main():
    kernel = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src")
        os.makedirs(src)
        open(os.path.join(src, "big"), "wb").close()
        iso = os.path.join(tmp, "bench.iso")
        subprocess.run(["xorriso", "-as", "mkisofs", "-R", "-o", iso, src], **QUIET)
        fat = os.path.join(tmp, "fat32.img")
        subprocess.run(["mkfs.fat", "-F", "32", "-s", "2", "-C", fat, str(120 << 10)], **QUIET)
        subprocess.run(["mcopy", "-i", fat, os.path.join(src, "big"), "::/big"],
                       env=dict(os.environ, MTOOLS_SKIP_CHECK="1"), **QUIET)
        ufs = os.path.join(tmp, "ufs2.img")
        subprocess.run(["makefs", "-t", "ffs", "-o", "version=2", "-s", "120m", ufs, src],
                       **QUIET)
        cmd = [kbench.QEMU, "-M", "pc", "-display", "none", "-serial", "stdio",
               "-monitor", "none", "-no-reboot", "-nodefaults", "-m", "512",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
               "-kernel", kernel,
               "-initrd", ",".join(i + " type=md_image" for i in (iso, fat, ufs)),
               "-append", "ktest.select=bench_msdosfs ktest.bench=1 ktest.fat_bench=big"]
        out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, timeout=1200).stdout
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
        print(text[-3000:])
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
