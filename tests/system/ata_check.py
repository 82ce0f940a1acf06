"""The ATA disks of the system-test boot: three images with the kernel
tests' sector pattern on the PIIX3 channels (ad0 and ad1 on ata0, ad2 on
ata1), and afterwards the sectors atadisk wrote through /dev/ad0, read
from the image file."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
import run as krun  # noqa: E402

WRITE_LBA = 6144      # atadisk.c's WRITE_LBA and WRITE_SECTORS
WRITE_SECTORS = 256


def sector(lba):
    """atadisk.c's pattern(lba, i, 1)."""
    return bytes((lba * 7 + i * 3 + 0xA5) & 0xFF for i in range(512))


def images(work):
    return [os.path.join(work, "sys-ad%d.img" % i) for i in range(3)]


def qemu_args(work):
    args = []
    slots = [("ide.0", 0), ("ide.0", 1), ("ide.1", 0)]
    for i, (path, (bus, unit)) in enumerate(zip(images(work), slots)):
        krun.ata_image(path, False)
        args += ["-drive", "if=none,id=sysad%d,format=raw,file=%s" % (i, path),
                 "-device", "ide-hd,drive=sysad%d,bus=%s,unit=%d" % (i, bus, unit)]
    return args


def check(work, out, programs):
    """ok/FAIL lines for the written sectors, when atadisk ran."""
    if programs and "atadisk" not in programs.split(","):
        return []
    if not any(l.startswith("ok atadisk.write_dma_and_pio") for l in out):
        return ["FAIL ata-host.image: atadisk's write case did not pass"]
    with open(images(work)[0], "rb") as f:
        f.seek(WRITE_LBA * 512)
        data = f.read(WRITE_SECTORS * 512)
    want = b"".join(sector(WRITE_LBA + i) for i in range(WRITE_SECTORS))
    if data != want:
        return ["FAIL ata-host.image: ad0's image does not hold the written pattern"]
    return ["ok ata-host.image"]
