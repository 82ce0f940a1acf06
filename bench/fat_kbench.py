#!/usr/bin/env python3
"""Boot the test kernel with only the FAT benchmark selected, twice: with
a FAT32 volume of mkfs.fat as md1, then with a UFS2 volume of makefs
(the bootstrap page tables map one such volume at a time), each holding
an empty file "big", behind a small cd9660 image as md0. Prints the
"bench:" lines; fails when a boot does not report the case passed."""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kbench  # noqa: E402

QUIET = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)


def boot(kernel, iso, image, fstype):
    cmd = [kbench.QEMU, "-M", "pc", "-display", "none", "-serial", "stdio",
           "-monitor", "none", "-no-reboot", "-nodefaults", "-m", "256",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", kernel,
           "-initrd", ",".join(i + " type=md_image" for i in (iso, image)),
           "-append", "ktest.select=bench_msdosfs ktest.bench=1 ktest.fat_bench=" + fstype]
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL, timeout=kbench.patience(1200)).stdout
    return kbench.report(out, 3000)


def main():
    kernel = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src")
        os.makedirs(src)
        open(os.path.join(src, "big"), "wb").close()
        iso = os.path.join(tmp, "bench.iso")
        subprocess.run(["xorriso", "-as", "mkisofs", "-R", "-o", iso, src], **QUIET)
        # 1 KiB clusters: 64 MiB is 65536 of them, just above FAT32's least.
        fat = os.path.join(tmp, "fat32.img")
        subprocess.run(["mkfs.fat", "-F", "32", "-s", "2", "-C", fat, str(67 << 10)], **QUIET)
        subprocess.run(["mcopy", "-i", fat, os.path.join(src, "big"), "::/big"],
                       env=dict(os.environ, MTOOLS_SKIP_CHECK="1"), **QUIET)
        ufs = os.path.join(tmp, "ufs2.img")
        subprocess.run(["makefs", "-t", "ffs", "-o", "version=2,bsize=32768,fsize=4096",
                        "-s", "67m", ufs, src], **QUIET)
        ok = boot(kernel, iso, fat, "msdosfs")
        ok = boot(kernel, iso, ufs, "ufs") and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
