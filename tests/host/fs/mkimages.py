#!/usr/bin/env python3
"""Makes the file-system images the image tests read, with the outside
tools, and each one's listing as those tools read it back (the oracle):

  rrj.iso     xorriso -as mkisofs -R -J
  joliet.iso  Joliet only
  plain.iso   neither Rock Ridge nor Joliet
  makefs.iso  makefs -t cd9660 -o rockridge
  ufs1.img    makefs -t ffs -o version=1 (8192/1024), with ufs1.dind
  ufs2.img    makefs -t ffs -o version=2 (4096/512), with a double-indirect file
  fat12.img   mkfs.fat -F 12, a 1.44 MB floppy, filled by mcopy from fatsrc/
  fat16.img   mkfs.fat -F 16 (4 MB, 512-byte clusters)
  fat32.img   mkfs.fat -F 32 (34 MB, 512-byte clusters), with FSInfo
  fat32s.img  mkfs.fat -F 32 alone (8 MB, fewer clusters than FAT32 asks
              for, which only draws warnings), for the tests of the FAT itself
  fat32nofsi.img  fat32s.img with the FSInfo signatures broken
  fat4k.img   mkfs.fat -S 4096 -F 12 (4096-byte sectors, 8 MB)
  fat12c64k.img, fat16c4k.img, fat16s2k.img, fat12s1k.img  the same tree
              with other cluster and sector sizes: 64 KiB clusters on
              FAT12, 4 KiB on FAT16, 2048-byte sectors, 1024-byte sectors
              with 2 KiB clusters and one FAT
(small: the image tests hold the images whole)

IMG.lsdl is `xorriso -indev IMG -find / -exec lsdl --` in UTC. Then it runs
the given test command (through run.py) with FS_IMAGE_DIR naming the
directory. Without the tools the images are simply missing and the tests
that need them say so."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

STAMP = 1589718896  # 2020-05-17 12:34:56 UTC


def tree(top):
    """The source tree: files of the interesting sizes, links of every
    kind, device nodes, a FIFO, hard links and a deep directory chain."""
    def put(rel, data):
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    put("0.TXT", b"first\n")  # a short name in the root's slot 0
    put("empty", b"")
    put("two_k", bytes((i * 7) & 0xff for i in range(2048)))
    put("two_k_one", bytes((i * 13 + 1) & 0xff for i in range(2049)))
    put("README", b"read me\n")
    put("MixedCase.Txt", b"mixed\n")
    put("dir/inner.dat", b"inner\n" * 100)
    put("dir/sub/leaf", b"leaf\n")
    put("big", bytes((i * 31 + (i >> 11)) & 0xff for i in range(300000)))
    os.link(os.path.join(top, "README"), os.path.join(top, "dir", "hardlink"))
    os.symlink("README", os.path.join(top, "rel_link"))
    os.symlink("/usr/bin/env", os.path.join(top, "abs_link"))
    os.symlink("../README", os.path.join(top, "dir", "up_link"))
    long_target = "/".join("component%02d_%s" % (i, "x" * 40) for i in range(12))
    os.symlink(long_target, os.path.join(top, "long_link"))
    deep = os.path.join(top, *["d%d" % i for i in range(1, 11)])
    os.makedirs(deep)
    put(os.path.join(*["d%d" % i for i in range(1, 11)], "bottom"), b"bottom\n")
    os.mkfifo(os.path.join(top, "fifo"))
    try:
        os.mknod(os.path.join(top, "chardev"), 0o20644, os.makedev(3, 5))
        os.mknod(os.path.join(top, "blockdev"), 0o60600, os.makedev(7, 300))
    except (PermissionError, OSError):
        pass
    for root, dirs, files in os.walk(top):
        for n in dirs + files:
            os.utime(os.path.join(root, n), (STAMP, STAMP), follow_symlinks=False)
    os.utime(top, (STAMP, STAMP))


def listing(img):
    env = dict(os.environ, TZ="UTC")
    out = subprocess.run(["xorriso", "-indev", img, "-find", "/", "-exec", "lsdl", "--"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    with open(img + ".lsdl", "wb") as f:
        f.write(out.stdout)


def digests(top, out):
    """SHA-256 of every regular file, for the read tests."""
    with open(out, "w") as f:
        for root, _, files in os.walk(top):
            for n in sorted(files):
                p = os.path.join(root, n)
                if os.path.isfile(p) and not os.path.islink(p):
                    rel = os.path.relpath(p, top)
                    with open(p, "rb") as g:
                        f.write("%s %s\n" % (hashlib.sha256(g.read()).hexdigest(), rel))


def make(outdir):
    src = os.path.join(outdir, "src")
    if os.path.exists(src):
        shutil.rmtree(src)
    os.makedirs(src)
    tree(src)
    digests(src, os.path.join(outdir, "digests"))
    xo = shutil.which("xorriso")
    mf = shutil.which("makefs")
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if xo:
        base = ["xorriso", "-as", "mkisofs", "-V", "KESTOVA"]
        for name, flags in (("rrj.iso", ["-R", "-J"]), ("joliet.iso", ["--norock", "-J"]),
                            ("plain.iso", ["--norock"])):
            img = os.path.join(outdir, name)
            subprocess.run(base + flags + ["-o", img, src], check=True, **quiet)
    if mf:
        img = os.path.join(outdir, "makefs.iso")
        subprocess.run(["makefs", "-t", "cd9660", "-o", "rockridge,label=KESTOVA", img, src],
                       check=True, **quiet)
    if mf:
        # The UFS images also hold a file reaching the double-indirect
        # block of a 4096-byte-block UFS2 volume (12 + 512 + 20 blocks).
        usrc = os.path.join(outdir, "usrc")
        if os.path.exists(usrc):
            shutil.rmtree(usrc)
        subprocess.run(["cp", "-a", src, usrc], check=True)
        with open(os.path.join(usrc, "dind"), "wb") as f:
            f.write(bytes((i * 131 + (i >> 12)) & 0xff for i in range((12 + 512 + 20) * 4096)))
        for name, opts in (("ufs1.img", "version=1,bsize=8192,fsize=1024"),
                           ("ufs2.img", "version=2,bsize=4096,fsize=512")):
            subprocess.run(["makefs", "-t", "ffs", "-o", opts, "-b", "10%", "-f", "10",
                            os.path.join(outdir, name), usrc], check=True, **quiet)
    fat_images(outdir)
    if xo:
        for name in ("rrj.iso", "joliet.iso", "plain.iso", "makefs.iso"):
            img = os.path.join(outdir, name)
            if os.path.exists(img):
                listing(img)


def fat_tree(top):
    """The FAT source tree: long names, names needing generated short
    names, names differing only past eight characters, a deep chain,
    files of one and of many clusters."""
    def put(rel, data):
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    put("0.TXT", b"first\n")  # a short name in the root's slot 0
    put("empty", b"")
    put("README.TXT", b"read me\n")
    put("MixedCase.Txt", b"mixed\n")
    put("my file.text", b"spaces and a long extension\n")
    put("a+b", b"plus\n")
    put("Long File Name With Spaces.txt", bytes(range(256)) * 3)
    put("longname_one.txt", b"one\n")
    put("longname_two.txt", b"two\n")
    put("exactly13char", b"x" * 13)
    put("two_k", bytes((i * 7) & 0xff for i in range(2048)))
    put("big.bin", bytes((i * 31 + (i >> 11)) & 0xff for i in range(300000)))
    put("Directory With Long Name/inner.dat", b"inner\n" * 100)
    put("Directory With Long Name/sub/leaf", b"leaf\n")
    put(os.path.join(*["deep%02d" % i for i in range(1, 11)], "bottom.txt"), b"bottom\n")
    for root, dirs, files in os.walk(top):
        for n in dirs + files:
            os.utime(os.path.join(root, n), (STAMP, STAMP))


def fat_images(outdir):
    mkfs = shutil.which("mkfs.fat")
    mcopy = shutil.which("mcopy")
    if not mkfs or not mcopy:
        return
    src = os.path.join(outdir, "fatsrc")
    if os.path.exists(src):
        shutil.rmtree(src)
    os.makedirs(src)
    fat_tree(src)
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = dict(os.environ, TZ="UTC", MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="0")
    for name, kb, flags in (("fat12.img", 1440, ["-F", "12", "-f", "2", "-r", "224"]),
                            ("fat16.img", 4096, ["-F", "16", "-s", "1"]),
                            ("fat32.img", 34816, ["-F", "32", "-s", "1"]),
                            ("fat4k.img", 8192, ["-F", "12", "-S", "4096", "-s", "1"]),
                            ("fat12c64k.img", 16384, ["-F", "12", "-s", "128"]),
                            ("fat16c4k.img", 20480, ["-F", "16", "-s", "8"]),
                            ("fat16s2k.img", 24576, ["-F", "16", "-S", "2048", "-s", "2"]),
                            ("fat12s1k.img", 6144, ["-F", "12", "-S", "1024", "-s", "2", "-f", "1"])):
        img = os.path.join(outdir, name)
        if os.path.exists(img):
            os.remove(img)
        subprocess.run([mkfs] + flags + ["-i", "12345678", "-C", img, str(kb)],
                       check=True, env=env, **quiet)
        entries = [os.path.join(src, n) for n in sorted(os.listdir(src))]
        subprocess.run([mcopy, "-i", img, "-s", "-m", "-Q"] + entries + ["::/"],
                       check=True, env=env, **quiet)
    # A small FAT32 volume (mtools fills none this small) and the same
    # without a usable FSInfo sector: its lead signature broken.
    small = os.path.join(outdir, "fat32s.img")
    if os.path.exists(small):
        os.remove(small)
    subprocess.run([mkfs, "-F", "32", "-s", "1", "-i", "12345678", "-C", small, "8192"],
                   check=True, env=env, **quiet)
    # Its sector count moves to the 32-bit field (FAT32 keeps the 16-bit
    # one 0), in the boot sector and its backup.
    with open(small, "r+b") as f:
        boot = bytearray(f.read(512))
        backup = int.from_bytes(boot[50:52], "little")
        total = int.from_bytes(boot[19:21], "little")
        if total:
            boot[19:21] = b"\0\0"
            boot[32:36] = total.to_bytes(4, "little")
            for sector in (0, backup):
                f.seek(sector * 512)
                f.write(boot)
    shutil.copy(small, os.path.join(outdir, "fat32nofsi.img"))
    fsinfo = int.from_bytes(boot[48:50], "little") * int.from_bytes(boot[11:13], "little")
    with open(os.path.join(outdir, "fat32nofsi.img"), "r+b") as f:
        f.seek(fsinfo)
        f.write(b"XXXX")


def main():
    args = sys.argv[1:]
    if args[:1] == ["--out"]:
        make(args[1])
        return 0
    with tempfile.TemporaryDirectory(prefix="fsimg") as d:
        make(d)
        env = dict(os.environ, FS_IMAGE_DIR=d)
        return subprocess.run(args, env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
