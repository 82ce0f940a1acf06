#!/usr/bin/env python3
"""The FAT volumes of the program msdosfs: one source tree (long names,
names needing generated short names, a deep chain, files of one and of
many clusters) copied by mcopy onto FAT12, FAT16 and FAT32 volumes of
mkfs.fat (and a FAT12 one with 8 KiB clusters), each told apart by its volume serial number. The same tree
and the changes the program makes (OPS) are modelled here, so that

  mkfat.py header OUT.h      writes the tables the program checks
                             against (before and after the changes);
  mkfat.py images DIR        makes the volumes at test time (run.py),
                             with DIR/fat_images.json in preload order;

and check() reads a volume the guest gave back with fsck.fat -n, mdir,
mtype and mattrib. A damaged floppy of the same tree (DAMAGED) follows
them; the guest only looks for clear errors on it."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import zlib

STAMP = 1577836800  # 2020-01-01
# The time the program sets with utimes (even seconds: FAT keeps two).
UTIME = 1623760496  # 2021-06-15 12:34:56 UTC

# name, size in KiB, mkfs.fat options, serial, has a clean-shutdown bit
IMAGES = [
    ("fat12", 1440, ["-F", "12", "-f", "2", "-r", "224"], 0x5AFE0012, False),
    ("fat16", 4096, ["-F", "16", "-s", "1"], 0x5AFE0016, True),
    ("fat32", 34816, ["-F", "32", "-s", "1"], 0x5AFE0032, True),
    ("fat12c8k", 2048, ["-F", "12", "-s", "16"], 0x5AFE0128, False),
]


# A floppy of the same tree that the program finds damaged (small: the
# kernel and every preloaded image share the bootstrap mapping): a directory
# whose chain loops onto itself, a file whose chain ends before its size
# does, a file whose chain turns back to its start, and a file whose
# entry names cluster 1. No host check reads it back.
DAMAGED = ("fatbad", 720, ["-F", "12", "-f", "2", "-r", "112", "-s", "1"], 0x5AFE0BAD)


def pattern(length, seed):
    return bytes(((i * 13) ^ (i >> 8) ^ (seed * 29)) & 0xFF for i in range(length))


def tree():
    """Files (path -> bytes) and directories of the source tree."""
    files = {
        "empty": b"",
        "README.TXT": b"read me\n",
        "MixedCase.Txt": b"mixed\n",
        "my file.text": b"spaces and a long extension\n",
        "a+b": b"plus\n",
        "three.dots.in.name": b"dots\n",
        "Long File Name With Spaces.txt": bytes(range(256)) * 3,
        "longname_one.txt": b"one\n",
        "longname_two.txt": b"two\n",
        "exactly13char": b"x" * 13,
        "two_k": pattern(2048, 7),
        "big.bin": pattern(300000, 9),
        "Directory With Long Name/inner.dat": b"inner\n" * 100,
        "Directory With Long Name/sub/leaf": b"leaf\n",
        "/".join(["deep%02d" % i for i in range(1, 11)] + ["bottom.txt"]): b"bottom\n",
    }
    return files, dirs_of(files, set())


def dirs_of(files, dirs):
    out = set(dirs)
    for p in files:
        parts = p.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            out.add("/".join(parts[:i]))
    return out


DEEP = "/".join("deep%02d" % i for i in range(1, 11))

# The program's changes, in order. Rows: op, path, argument.
OPS = [
    ("create", "a new file with a long name.txt", (5000, 1)),
    ("create", "longname_three.txt", (700, 2)),
    ("append", "README.TXT", (9, 3)),
    ("append", "big.bin", (40000, 4)),
    ("truncate", "two_k", 3000),
    ("truncate", "Long File Name With Spaces.txt", 100),
    ("rename", "a+b", "Directory With Long Name/renamed plus"),
    ("rename", "longname_one.txt", "longname_two.txt"),
    ("rename", "Directory With Long Name/sub", "moved sub dir"),
    ("mkdir", "Empty Target", None),
    ("rename", "deep01/deep02", "Empty Target"),
    ("unlink", "exactly13char", None),
    ("mkdir", "made here", None),
    ("mkdir", "made here/inner", None),
    ("create", "made here/inner/gone", (10, 5)),
    ("unlink", "made here/inner/gone", None),
    ("rmdir", "made here/inner", None),
    ("create", "made here/kept.txt", (1500, 6)),
    ("chmod_ro", "MixedCase.Txt", None),
    ("utimes", "empty", UTIME),
]


def after():
    """The tree once OPS are done: files, directories, read-only files."""
    files, dirs = tree()
    ro = set()
    for op, path, arg in OPS:
        if op == "create":
            files[path] = pattern(*arg)
        elif op == "append":
            files[path] += pattern(*arg)
        elif op == "truncate":
            files[path] = (files[path] + bytes(arg))[:arg]
        elif op == "rename":
            if path in files:
                files[arg] = files.pop(path)
            else:
                dirs.discard(arg)
                for p in [p for p in dirs if p == path or p.startswith(path + "/")]:
                    dirs.discard(p)
                    dirs.add(arg + p[len(path):])
                for p in [p for p in files if p.startswith(path + "/")]:
                    files[arg + p[len(path):]] = files.pop(p)
        elif op == "unlink":
            del files[path]
        elif op == "mkdir":
            dirs.add(path)
        elif op == "rmdir":
            dirs.discard(path)
        elif op == "chmod_ro":
            ro.add(path)
    return files, dirs, ro


def c_str(s):
    return '"%s"' % s.replace("\\", "\\\\").replace('"', '\\"')


def c_tree(tag, files, dirs):
    out = ["static const struct fat_file %s_FILES[] = {" % tag]
    for p in sorted(files):
        out.append("    {%s, %d, 0x%08xu}," % (c_str(p), len(files[p]), zlib.crc32(files[p])))
    out.append("};")
    out.append("static const struct fat_dir %s_DIRS[] = {" % tag)
    for d in [""] + sorted(dirs):
        kids = sorted(set(p[len(d) + 1 if d else 0:].split("/")[0]
                          for p in list(files) + list(dirs)
                          if (p.startswith(d + "/") if d else True) and p != d))
        out.append("    {%s, %d, %s}," % (c_str(d), len(kids),
                                           c_str("/".join(kids) + "/")))
    out.append("};")
    return out


OPNUM = {"create": 0, "append": 1, "truncate": 2, "rename": 3, "unlink": 4, "mkdir": 5,
         "rmdir": 6, "chmod_ro": 7, "utimes": 8}


def header(path):
    files, dirs = tree()
    afiles, adirs, _ = after()
    out = ["// Made by mkfat.py: the FAT volumes' trees before and after the changes.",
           "#pragma once", "",
           "struct fat_file { const char *path; long size; uint32_t crc; };",
           "// A directory's names, each followed by '/'.",
           "struct fat_dir { const char *path; int n; const char *names; };",
           "struct fat_op { int op; const char *path; const char *to; long a, b; };",
           "struct fat_image { const char *name; uint32_t serial; int cleanbit; };",
           "#define FAT_UTIME %dLL" % UTIME,
           "static const struct fat_image FAT_IMAGES[] = {"]
    for name, _, _, serial, cleanbit in IMAGES:
        out.append("    {%s, 0x%08xu, %d}," % (c_str(name), serial, int(cleanbit)))
    out.append("};")
    out.append("#define FAT_DAMAGED_SERIAL 0x%08xu" % DAMAGED[3])
    out += c_tree("BEFORE", files, dirs)
    out += c_tree("AFTER", afiles, adirs)
    out.append("static const struct fat_op FAT_OPS[] = {")
    for op, p, arg in OPS:
        to = c_str(arg) if isinstance(arg, str) else "0"
        a, b = (arg if isinstance(arg, tuple) else
                (arg, 0) if isinstance(arg, int) else (0, 0))
        out.append("    {%d, %s, %s, %dL, %dL}," % (OPNUM[op], c_str(p), to, a, b))
    out.append("};")
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(out) + "\n")
    os.replace(tmp, path)


ENV = dict(os.environ, TZ="UTC", MTOOLS_SKIP_CHECK="1")
QUIET = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def images(outdir):
    """Makes the volumes; their manifest in preload order."""
    os.makedirs(outdir, exist_ok=True)
    files, _ = tree()
    manifest = []
    with tempfile.TemporaryDirectory(prefix="fatsrc") as src:
        for p, data in files.items():
            full = os.path.join(src, p)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
        for root, dirs, names in os.walk(src):
            for n in dirs + names:
                os.utime(os.path.join(root, n), (STAMP, STAMP))
        entries = [os.path.join(src, n) for n in sorted(os.listdir(src))]
        for name, kb, flags, serial, cleanbit in IMAGES:
            img = os.path.join(outdir, name + ".img")
            if os.path.exists(img):
                os.remove(img)
            subprocess.run(["mkfs.fat"] + flags + ["-i", "%08x" % serial, "-C", img, str(kb)],
                           check=True, env=ENV, **QUIET)
            subprocess.run(["mcopy", "-i", img, "-s", "-m", "-Q"] + entries + ["::/"],
                           check=True, env=ENV, **QUIET)
            manifest.append({"name": name, "image": img, "cleanbit": cleanbit})
        name, kb, flags, serial = DAMAGED
        img = os.path.join(outdir, name + ".img")
        if os.path.exists(img):
            os.remove(img)
        subprocess.run(["mkfs.fat"] + flags + ["-i", "%08x" % serial, "-C", img, str(kb)],
                       check=True, env=ENV, **QUIET)
        subprocess.run(["mcopy", "-i", img, "-s", "-m", "-Q"] + entries + ["::/"],
                       check=True, env=ENV, **QUIET)
        damage(img)
        manifest.append({"name": name, "image": img, "cleanbit": False, "damaged": True})
    with open(os.path.join(outdir, "fat_images.json"), "w") as f:
        json.dump(manifest, f, indent=1)
    return manifest


class Fat12:
    """A FAT12 volume's root entries and FAT, read and changed in place."""

    def __init__(self, data):
        self.d = data
        u16 = lambda o: int.from_bytes(data[o:o + 2], "little")
        self.bps, self.spc, self.res = u16(11), data[13], u16(14)
        self.nfats, self.rootents, self.fatsz = data[16], u16(17), u16(22)
        self.root = (self.res + self.nfats * self.fatsz) * self.bps

    def entry(self, short):
        for o in range(self.root, self.root + self.rootents * 32, 32):
            if self.d[o:o + 11] == short:
                return o
        raise KeyError(short)

    def get(self, n):
        o = self.res * self.bps + n * 3 // 2
        v = int.from_bytes(self.d[o:o + 2], "little")
        return v >> 4 if n & 1 else v & 0xFFF

    def set(self, n, v):
        for k in range(self.nfats):
            o = (self.res + k * self.fatsz) * self.bps + n * 3 // 2
            w = int.from_bytes(self.d[o:o + 2], "little")
            w = (w & 0xF) | (v << 4) if n & 1 else (w & 0xF000) | v
            self.d[o:o + 2] = w.to_bytes(2, "little")

    def chain(self, short):
        c = int.from_bytes(self.d[self.entry(short) + 26:][:2], "little")
        out = []
        while 2 <= c < 0xFF8:
            out.append(c)
            c = self.get(c)
        return out


def damage(img):
    with open(img, "rb") as f:
        data = bytearray(f.read())
    v = Fat12(data)
    deep = v.chain(b"DEEP01     ")
    v.set(deep[0], deep[0])
    big = v.chain(b"BIG     BIN")
    v.set(big[10], 0xFFF)
    two = v.chain(b"TWO_K      ")
    v.set(two[-1], two[0])
    o = v.entry(b"README  TXT")
    data[o + 26:o + 28] = (1).to_bytes(2, "little")
    with open(img, "wb") as f:
        f.write(data)


def clean_bit_set(data):
    """FAT16/FAT32: the clean-shutdown bit of FAT entry 1."""
    bps = int.from_bytes(data[11:13], "little")
    fat = int.from_bytes(data[14:16], "little") * bps
    if int.from_bytes(data[22:24], "little") == 0:
        return bool(int.from_bytes(data[fat + 4:fat + 8], "little") & 0x08000000)
    return bool(int.from_bytes(data[fat + 2:fat + 4], "little") & 0x8000)


def check(name, path, cleanbit):
    """Problems the host's tools find in a changed volume."""
    problems = []
    data = open(path, "rb").read()
    if cleanbit and not clean_bit_set(data):
        problems.append("%s: the volume is still marked dirty" % name)
    fsck = subprocess.run(["fsck.fat", "-n", "-v", path], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, env=ENV)
    text = fsck.stdout.decode(errors="replace")
    if fsck.returncode != 0:
        problems.append("%s: fsck.fat -n: status %d: %s" %
                        (name, fsck.returncode, text[-600:].replace("\n", " | ")))
    files, dirs, ro = after()
    got = subprocess.run(["mdir", "-i", path, "-/", "-b", "::/"], stdout=subprocess.PIPE,
                         env=ENV).stdout.decode(errors="replace").splitlines()
    seen_files = {l[3:] for l in got if l.startswith("::/") and not l.endswith("/")}
    seen_dirs = {l[3:-1] for l in got if l.startswith("::/") and l.endswith("/")}
    if seen_files != set(files):
        problems.append("%s: mdir files: missing %s, extra %s" %
                        (name, sorted(set(files) - seen_files), sorted(seen_files - set(files))))
    if seen_dirs != dirs:
        problems.append("%s: mdir directories: missing %s, extra %s" %
                        (name, sorted(dirs - seen_dirs), sorted(seen_dirs - dirs)))
    for p in sorted(set(files) & seen_files):
        body = subprocess.run(["mtype", "-i", path, "::/" + p], stdout=subprocess.PIPE,
                              env=ENV).stdout
        if body != files[p]:
            problems.append("%s: mtype %s: %d bytes, not the %d expected" %
                            (name, p, len(body), len(files[p])))
    attrs = subprocess.run(["mattrib", "-i", path, "-/", "::/"], stdout=subprocess.PIPE,
                           env=ENV).stdout.decode(errors="replace").splitlines()
    ro_seen = {l[13:].strip()[3:] for l in attrs if "R" in l[:12]}
    if ro_seen != ro:
        problems.append("%s: read-only files %s, not %s" % (name, sorted(ro_seen), sorted(ro)))
    return problems


def main():
    if sys.argv[1:2] == ["header"]:
        header(sys.argv[2])
    elif sys.argv[1:2] == ["images"]:
        images(sys.argv[2])
    elif sys.argv[1:2] == ["check"]:
        probs = check(sys.argv[2], sys.argv[3], sys.argv[4] == "1")
        print("\n".join(probs) or "clean")
        return 1 if probs else 0
    else:
        print("usage: mkfat.py header OUT.h | images DIR | check NAME IMG CLEANBIT")
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
