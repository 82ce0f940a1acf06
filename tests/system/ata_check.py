"""The ATA disks of the system-test boot: three images with the kernel
tests' sector pattern on the PIIX3 channels (ad0 and ad1 on ata0, ad2 on
ata1), and afterwards the sectors atadisk wrote through /dev/ad0, read
from the image file."""
import os
import subprocess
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


def root_disk(work, machine, manifest):
    """A UFS1 volume of the selected root tree (the whole disk, no label)
    on the machine's first disk slot: PIIX3's ata0 master on pc, AHCI port
    0 on q35, target 0 of an mptsas1068 for "mpt", none for "md" (the
    caller preloads it); the QEMU arguments."""
    stage = os.path.join(work, "select.stage")
    with open(manifest) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 6 or fields[1] == "symlink":
                continue
            dst = os.path.join(stage, fields[0].lstrip("/"))
            if os.path.lexists(dst):
                os.chmod(dst, int(fields[3], 8))
                os.lchown(dst, int(fields[4]), int(fields[5]))
    img = os.path.join(work, "root-%s.ufs" % machine)
    subprocess.run(["makefs", "-t", "ffs", "-o", "version=1", "-b", "30%", "-f", "30%",
                    img, stage], check=True, stdout=subprocess.DEVNULL)
    if machine == "md":
        # Preloaded as a memory disk (md0) by the caller.
        return []
    if machine == "mpt":
        # A scsi-hd on QEMU's SAS1068: da0 through the Fusion-MPT SIM.
        return ["-device", "mptsas1068,id=mpt",
                "-drive", "if=none,id=sysroot,format=raw,file=%s" % img,
                "-device", "scsi-hd,drive=sysroot,bus=mpt.0,scsi-id=0"]
    args = ["-drive", "if=none,id=sysroot,format=raw,file=%s" % img,
            "-device", "ide-hd,drive=sysroot,bus=ide.0,unit=0" if machine == "pc"
            else "ide-hd,drive=sysroot,bus=ide.0"]
    return (["-M", machine] if machine != "pc" else []) + args
