#!/usr/bin/env python3
"""Boot the test kernel with only its benchmark cases selected and
ktest.bench set, and print their "bench:" lines. Fails when the kernel
does not report every case passed.

  kbench.py KERNEL [--select PREFIX] [--icount]
  (--select: only the cases whose names start with PREFIX, default
  bench_; --icount: QEMU runs the guest's clock by the instructions it
  executes, one per nanosecond, so CPU-bound rows read the same whatever
  the machine's load: their time is instructions, not seconds, and rows
  that wait on devices mean nothing there)"""

import os
import re
import subprocess
import sys
import tempfile

QEMU = "qemu-system-i386"


def patience(seconds):
    """How long to give a guest that takes at most `seconds` on a quiet
    machine: on a loaded one QEMU gets a share of a CPU, so the wait grows
    with the load average per CPU (read now: a benchmark's guests boot
    late in a long run). A benchmark reports slowness and fails only on a
    wrong result; this only stops a guest that hangs."""
    try:
        per_cpu = os.getloadavg()[0] / (os.cpu_count() or 1)
    except OSError:
        per_cpu = 1.0
    return int(seconds * (2 + 2 * per_cpu))


def source_tree(tmp):
    """One 4 MiB file, the same on every volume, and the 100 names the
    name-space benchmark stats on cd9660 (names/f000 ...)."""
    src = os.path.join(tmp, "src")
    os.makedirs(os.path.join(src, "names"))
    for i in range(100):
        open(os.path.join(src, "names", "f%03d" % i), "wb").close()
    with open(os.path.join(src, "big4m.bin"), "wb") as f:
        f.write(bytes((i * 131 + (i >> 11)) & 0xFF for i in range(4 << 20)))
    return src


def cd9660_image(tmp, src):
    """A Rock Ridge image of the tree, for the cd9660 read benchmark, which
    finds it as md0."""
    img = os.path.join(tmp, "bench.iso")
    subprocess.run(["xorriso", "-as", "mkisofs", "-R", "-o", img, src], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return img


def ufs_image(tmp, src, version):
    """A makefs volume of the tree (UFS1 or UFS2), for the UFS read
    benchmark, which finds them as md1 and md2."""
    img = os.path.join(tmp, "bench-ufs%d.img" % version)
    subprocess.run(["makefs", "-t", "ffs", "-o", "version=%d" % version, "-s", "6m", "-f", "300", img,
                    src],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return img


def report(out, tail=2000):
    """Prints the boot's bench and FAIL lines; true when its cases all passed."""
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
        print(text[-tail:])
    return ok


def main():
    args = sys.argv[1:]
    select, icount = "bench_", False
    if "--select" in args:
        i = args.index("--select")
        select = args[i + 1]
        del args[i:i + 2]
    if "--icount" in args:
        args.remove("--icount")
        icount = True
    kernel = args[0]
    with tempfile.TemporaryDirectory() as tmp:
        src = source_tree(tmp)
        images = [cd9660_image(tmp, src), ufs_image(tmp, src, 1), ufs_image(tmp, src, 2)]
        disk = os.path.join(tmp, "ata.img")
        with open(disk, "wb") as f:
            f.truncate(8 << 20)
        scsi = os.path.join(tmp, "mpt.img")
        with open(scsi, "wb") as f:
            f.truncate(8 << 20)
        cmd = [QEMU, "-M", "pc", "-display", "none", "-serial", "stdio",
               "-monitor", "none", "-no-reboot", "-nodefaults", "-m", "128",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
               "-kernel", kernel, "-initrd", ",".join(i + " type=md_image" for i in images),
               "-drive", "if=none,id=benchad,format=raw,file=" + disk,
               "-device", "ide-hd,drive=benchad,bus=ide.0",
               # A SCSI disk on the LSI SAS1068 (slot 3: its interrupt link
               # is the one the BIOS routes as the $PIR says).
               "-device", "mptsas1068,id=mpt,addr=3",
               "-drive", "if=none,id=benchda,format=raw,file=" + scsi,
               "-device", "scsi-hd,drive=benchda,bus=mpt.0,scsi-id=0",
               ] + (["-icount", "shift=0"] if icount else []) + [
               "-append", "ktest.select=" + select + " ktest.bench=1 ktest.cd9660_bench=big4m.bin "
               "ktest.ufs_bench=big4m.bin ktest.ata_bench=1 ktest.mpt_bench=1"]
        out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, timeout=patience(600)).stdout
    return 0 if report(out) else 1


if __name__ == "__main__":
    sys.exit(main())
