#!/usr/bin/env python3
"""Soft updates cut off mid-work: the plain kernel runs only the program
sucrash, which turns soft updates on for a scratch volume (md1, UFS1, or
md2, UFS2: --ufs),
writes and fsyncs a set of files and then changes the volume with only
an occasional sync, printing "sucrash: step N" as it goes, then rests
("sucrash: idle"). At the chosen mark the host stops the machine through
QMP and saves its memory: the volume's bytes are then those a power
failure would have left (the host waits a random moment after the mark
first). They are checked with the format's own reader (ufsimg.py) for
what soft updates promise:

  every name leads to an allocated inode (its map bit set, its type set)
  whose link count is at least the number of names for it (a directory's
  subdirectories' ".." entries may be ahead of its count: the rule that
  lets a new directory's name go out when its parent has nothing else
  pending; such directories are counted);
  every block a reachable inode points to is marked in use, and no
  block belongs to two files;
  every fsync'd file reads back whole.

Blocks and inodes marked in use that nothing reaches are allowed (a
later check of the volume reclaims them); they are counted and printed.
sleuthkit reads the UFS1 volume too: fsstat, the tree with fls -r and
the fsync'd files with icat.

A second boot gets the saved volume in the place of the original and
runs only sufsck: it scans the unmounted volume, mounts it (unclean, as
soft updates allow), reads the fsync'd files and the whole tree, and
repairs what the scan found through the vfs.ffs nodes. Its volume is
saved again and must then be whole: the rules above with nothing lost,
every map count equal to its group's and the superblock's totals, and
those equal to the totals sufsck printed and (UFS1) to fsstat's."""

import argparse
import importlib.util
import json
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ufsimg  # noqa: E402
import ufs_writeback  # noqa: E402
import ufsmaps  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
from patience import patience  # noqa: E402  (boot limits that grow with the load)

run_mod = importlib.util.spec_from_file_location("sysrun", os.path.join(HERE, "run.py"))
sysrun = importlib.util.module_from_spec(run_mod)
run_mod.loader.exec_module(sysrun)
krun = sysrun.krun

CG_MAGIC = 0x090255
IFMT, IFDIR, IFREG, IFLNK = 0o170000, 0o040000, 0o100000, 0o120000


def pattern(length, seed):
    return bytes(((o * 13) ^ (o >> 10) ^ (seed * 29)) & 0xFF for o in range(length))


def kept_len(i):
    return 1000 + i * 9000


def qmp_freeze(path, dump, size):
    """Stops the guest and saves its memory; None or the problem."""
    sock = socket.socket(socket.AF_UNIX)
    try:
        sock.connect(path)
        f = sock.makefile("rwb", buffering=0)
        f.readline()
        for cmd in ({"execute": "qmp_capabilities"}, {"execute": "stop"},
                    {"execute": "pmemsave", "arguments": {"val": 0, "size": size,
                                                          "filename": dump}}):
            reply = ufs_writeback.MemorySaver.cmd(f, cmd)
            if "error" in reply:
                return "%s: %s" % (cmd["execute"], reply["error"])
        return None
    except OSError as e:
        return str(e)
    finally:
        sock.close()


class Checker:
    def __init__(self, data):
        self.v = v = ufsimg.Volume(data)
        self.problems, self.claimed, self.dotdot, self.lagging = [], {}, {}, 0
        i32 = lambda b, o: struct.unpack_from("<i", b, o)[0]
        self.free, self.iused, self.ndblk = [], [], []
        for c in range(v.ncg):
            cblk = v.cgstart(c) + v.cg_header_frag
            cg = bytes(v.data[cblk * v.fsize:cblk * v.fsize + v.bsize])
            if i32(cg, 4) != CG_MAGIC:
                raise ValueError("group %d: no group header" % c)
            self.iused.append(cg[i32(cg, 92):i32(cg, 92) + (v.ipg + 7) // 8])
            self.free.append(cg[i32(cg, 96):i32(cg, 96) + (v.fpg + 7) // 8])
            self.ndblk.append(i32(cg, 20))

    def frag_free(self, f):
        c, r = divmod(f, self.v.fpg)
        return c >= self.v.ncg or bool(self.free[c][r >> 3] & (1 << (r & 7)))

    def ino_used(self, ino):
        c, r = divmod(ino, self.v.ipg)
        return c < self.v.ncg and bool(self.iused[c][r >> 3] & (1 << (r & 7)))

    def claim(self, ino, addr, nfrags, what):
        for f in range(addr, addr + nfrags):
            if self.frag_free(f):
                self.problems.append("inode %d: %s at %d is marked free" % (ino, what, f))
                return
            if f in self.claimed:
                self.problems.append("inode %d: %s at %d is inode %d's too" %
                                     (ino, what, f, self.claimed[f]))
                return
            self.claimed[f] = ino

    def indirect(self, ino, addr, level):
        v = self.v
        self.claim(ino, addr, v.frag, "indirect block")
        for p in v._ptrs(addr):
            if p == 0:
                continue
            if level == 0:
                self.claim(ino, p, v.frag, "block")
            else:
                self.indirect(ino, p, level - 1)

    def blocks(self, ino, ip):
        v = self.v
        nblocks = (ip["size"] + v.bsize - 1) // v.bsize
        for lbn, a in enumerate(ip["direct"]):
            if a == 0:
                continue
            if lbn == nblocks - 1:
                tail = ip["size"] - lbn * v.bsize
                n = (tail + v.fsize - 1) // v.fsize
            else:
                n = v.frag
            self.claim(ino, a, n, "block %d" % lbn)
        for level, a in enumerate(ip["ind"]):
            if a:
                self.indirect(ino, a, level)

    def walk(self):
        """Names per inode, from the root down."""
        refs, seen, todo = {2: 1}, set(), [2]
        while todo:
            d = todo.pop()
            if d in seen:
                continue
            seen.add(d)
            ip = self.v.inode(d)
            if ip["mode"] & IFMT != IFDIR:
                self.problems.append("inode %d: reached as a directory, mode %o" % (d, ip["mode"]))
                continue
            data = self.v.read(d)
            off = 0
            while off < len(data):
                e_ino, reclen, _typ, namlen = struct.unpack_from("<IHBB", data, off)
                if reclen < 8 or off + reclen > len(data) or (off // 512) != ((off + reclen - 1) // 512):
                    self.problems.append("directory %d: bad entry at %d" % (d, off))
                    break
                if e_ino:
                    name = bytes(data[off + 8:off + 8 + namlen]).decode("latin-1")
                    if name not in (".", ".."):
                        refs[e_ino] = refs.get(e_ino, 0) + 1
                    if name == "..":
                        refs[e_ino] = refs.get(e_ino, 0) + 1
                        if d != 2:
                            self.dotdot[e_ino] = self.dotdot.get(e_ino, 0) + 1
                    if name == ".":
                        refs[d] = refs.get(d, 0) + 1
                    elif name != ".." and e_ino < self.v.ncg * self.v.ipg:
                        if self.v.inode(e_ino)["mode"] & IFMT == IFDIR:
                            todo.append(e_ino)
                off += reclen
        # The root's ".." is itself; the first count was its own name.
        refs[2] -= 1
        return refs

    def run(self):
        v = self.v
        refs = self.walk()
        for ino, n in sorted(refs.items()):
            if ino >= v.ncg * v.ipg:
                self.problems.append("a name leads to inode %d, past the last" % ino)
                continue
            ip = v.inode(ino)
            if not self.ino_used(ino):
                self.problems.append("inode %d: named %d times, marked free" % (ino, n))
            if ip["mode"] & IFMT == 0:
                self.problems.append("inode %d: named %d times, never written" % (ino, n))
                continue
            # A parent with nothing else pending lets its child's name go
            # out before its own raised count: only the names proper
            # must be covered.
            if ip["nlink"] < n - self.dotdot.get(ino, 0):
                self.problems.append("inode %d: %d links, %d names" % (ino, ip["nlink"], n))
            elif ip["nlink"] < n:
                self.lagging += 1
            if ip["mode"] & IFMT in (IFDIR, IFREG) or ufsmaps.block_count(v, ino) != 0:
                self.blocks(ino, ip)
        # What is marked in use that nothing reaches: allowed.
        lost_inodes = sum(1 for i in range(3, v.ncg * v.ipg)
                          if self.ino_used(i) and i not in refs)
        return lost_inodes

    def lost_frags(self):
        """Fragments in use that neither a named inode nor the layout
        (boot area, superblocks, group headers, inode blocks, summary)
        takes."""
        v, sb = self.v, self.v.sb
        i32 = lambda o: struct.unpack_from("<i", sb, o)[0]
        meta = set()
        for c in range(v.ncg):
            base = v.cgstart(c)
            meta.update(range(0 if c == 0 else base + i32(8), base + i32(20)))
        csaddr = struct.unpack_from("<q", sb, 1096)[0] or i32(32)
        meta.update(range(csaddr, csaddr + (i32(156) + v.fsize - 1) // v.fsize))
        lost = 0
        for c in range(v.ncg):
            for r in range(self.ndblk[c]):
                f = c * v.fpg + r
                if not self.frag_free(f) and \
                        f not in self.claimed and f not in meta:
                    lost += 1
        return lost


def sleuthkit(path):
    """The outside reader's view of the crashed UFS1 volume: the
    superblock, the whole tree, and each fsync'd file's bytes."""
    problems = []
    r = subprocess.run(["fsstat", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0 or b"UFS 1" not in r.stdout:
        problems.append("fsstat: %s" % r.stdout[:200].decode("latin-1"))
    r = subprocess.run(["fls", "-r", "-p", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        return problems + ["fls -r: %s" % r.stdout[-200:].decode("latin-1")]
    names = {}
    for line in r.stdout.decode("latin-1").splitlines():
        # "r/r 18:\tk/f00" ("*" marks a name whose entry was removed).
        head, _, name = line.partition("\t")
        if "*" in head:
            continue
        try:
            names[name] = int(head.split()[-1].rstrip(":").split("-")[0])
        except ValueError:
            problems.append("fls -r: %r" % line)
    for i in range(8):
        name = "k/f%02d" % i
        if name not in names:
            problems.append("fls -r: no %s" % name)
            continue
        got = subprocess.run(["icat", path, str(names[name])], stdout=subprocess.PIPE).stdout
        if got != pattern(kept_len(i), 100 + i):
            problems.append("icat %s: %d bytes, not the fsync'd ones" % (name, len(got)))
    return problems


def check_volume(data, whole=False):
    """(problems, informative line); whole: nothing may be lost."""
    try:
        ck = Checker(data)
    except ValueError as e:
        return [str(e)], ""
    lost = ck.run()
    v = ck.v
    problems = ck.problems
    for i in range(8):
        name = "k/f%02d" % i
        try:
            ino = v.lookup(name)
        except KeyError:
            problems.append("%s: fsync'd, not found" % name)
            continue
        got = v.read(ino)
        if got != pattern(kept_len(i), 100 + i):
            problems.append("%s: fsync'd, %d bytes read back differ" % (name, len(got)))
    if whole:
        frags = ck.lost_frags()
        if lost or frags:
            problems.append("%d inodes and %d fragments in use that nothing names" %
                            (lost, frags))
    return problems, ("%d fragments in use, %d inodes in use that nothing names, %d directories "
                      "with fewer links than subdirectories name, clean flag %d") % (
        len(ck.claimed), lost, ck.lagging, v.clean)


def root_image(args, name, files):
    """The root image with /etc files (name: text) added, once per run."""
    work = os.path.abspath(os.path.join(args.work, name))
    os.makedirs(work, exist_ok=True)
    lines = open(os.path.join(os.path.dirname(args.rootimage), "root.manifest")).read()
    for fname, text in files.items():
        with open(os.path.join(work, fname), "w") as f:
            f.write(text)
        lines += "/etc/%s\tfile\t%s\t0444\t0\t0\n" % (fname, os.path.join(work, fname))
    with open(os.path.join(work, "select.manifest"), "w") as f:
        f.write(lines)
    subprocess.run([sys.executable, os.path.join(HERE, "mkroot.py"),
                    "--xorriso", shutil.which("xorriso") or "xorriso",
                    "--stage", os.path.join(work, "select.stage"),
                    "--out", os.path.join(work, "root.iso"),
                    os.path.join(work, "select.manifest")], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(work, "root.iso")


def boot_saving(args, work, root, manifest, replace, mark, delay):
    """Boots with the images of the manifest (the volume of this run as
    the bytes replace, when given) and saves the guest's memory delay
    seconds after mark: (problems, console lines, memory)."""
    os.makedirs(work, exist_ok=True)
    shutil.copyfile(root, os.path.join(work, "root.iso"))
    modules = ["root.iso type=md_image"]
    for k, im in enumerate(manifest):
        dest = os.path.join(work, os.path.basename(im["image"]))
        if k == args.unit - 1 and replace is not None:
            with open(dest, "wb") as f:
                f.write(replace)
        else:
            shutil.copyfile(im["image"], dest)
        modules.append("%s type=md_image" % os.path.basename(im["image"]))
    qmp = os.path.join(work, "qmp.sock")
    if os.path.exists(qmp):
        os.unlink(qmp)
    dump = os.path.join(work, "memory.dump")
    if os.path.exists(dump):
        os.unlink(dump)
    frozen = []

    def on_line(text, proc):
        if text.strip() == mark and not frozen:
            time.sleep(delay)
            frozen.append(qmp_freeze(qmp, dump, 128 << 20))

    status, out = krun.boot(os.path.abspath(args.kernel), work,
                            ["-m", "128", "-initrd", ",".join(modules),
                             "-rtc", "base=2020-01-01T00:00:00",
                             "-qmp", "unix:%s,server,nowait" % qmp],
                            "vfs.root.mountfrom=cd9660:/dev/md0", args.timeout,
                            stop_on=mark, on_line=on_line)
    with open(os.path.join(work, "system.console"), "w") as f:
        f.write("\n".join(out) + "\n")
    if not frozen:
        return ["never reached %r" % mark] + ["  | " + l for l in out[-20:]], out, None
    if frozen[0] is not None:
        return ["QMP: %s" % frozen[0]], out, None
    if any(l.startswith("panic:") for l in out):
        return ["the kernel panicked"] + ["  | " + l for l in out[-20:]], out, None
    memory = open(dump, "rb").read()
    os.unlink(dump)
    im = manifest[args.unit - 1]
    data = ufs_writeback.image_bytes(out, memory, im["image"], os.path.getsize(im["image"]))
    if data is None:
        return ["md%d: no preload announcement" % args.unit], out, None
    return [], out, data


REPAIRED = re.compile(r"sufsck: repaired totals (\d+) blocks (\d+) fragments (\d+) inodes "
                      r"(\d+) dirs")


def repaired(args, work, data, out):
    """The volume sufsck repaired: whole, and at the totals it printed."""
    fails = [l for l in out if l.startswith("FAIL sufsck")]
    if fails or not any(l.startswith("ok sufsck.repair") for l in out):
        return ["sufsck: %s" % (fails[0] if fails else "no result")] + \
            ["  | " + l for l in out if l.startswith("sufsck:")]
    got = [tuple(int(x) for x in m.groups()) for m in map(REPAIRED.search, out) if m]
    path = os.path.join(work, "md%d.repaired" % args.unit)
    with open(path, "wb") as f:
        f.write(data)
    problems, info = check_volume(data, whole=True)
    for l in out:
        if l.startswith("sufsck: found"):
            print("  " + l)
    print("  repaired: %s" % info)
    problems += ufsmaps.check("md%d" % args.unit, data, path)
    v = ufsimg.Volume(data)
    dirs, fblocks, finodes, ffrags = v.totals
    if not got or got[0] != (fblocks, ffrags, finodes, dirs):
        problems.append("sufsck printed %s, the superblock holds %s" %
                        (got, (fblocks, ffrags, finodes, dirs)))
    elif not v.ufs2 and ufsmaps.fsstat_totals(path) != got[0][:3]:
        problems.append("fsstat reads %s free, sufsck %s" % (ufsmaps.fsstat_totals(path),
                                                              got[0][:3]))
    if v.clean != 1:
        problems.append("not clean after the repair")
    return problems


def one_boot(args, manifest, roots, step, delay):
    work = os.path.abspath(os.path.join(args.work, "step-" + step))
    mark = "sucrash: " + ("step %s" % step if step.isdigit() else step)
    problems, out, data = boot_saving(args, work, roots[0], manifest, None, mark, delay)
    if problems:
        return problems
    crashed = os.path.join(work, "md%d.crashed" % args.unit)
    with open(crashed, "wb") as f:
        f.write(data)
    problems, info = check_volume(data)
    print("%s (%.3f s after the mark): %s" % (step, delay, info))
    if not ufsimg.Volume(data).ufs2:
        problems += sleuthkit(crashed)
    if problems:
        return problems
    work = os.path.join(work, "check")
    problems, out, data = boot_saving(args, work, roots[1], manifest, data,
                                      "ok sufsck.repair", 0)
    return problems or repaired(args, work, data, out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--rootimage", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--ufs-images", required=True)
    ap.add_argument("--ufs", type=int, choices=(1, 2), default=1,
                    help="the volume: md1 (UFS1) or md2 (UFS2)")
    ap.add_argument("--steps", help="the marks to stop at: step numbers, or idle (the work "
                    "has rested); random ones from the seed when absent")
    ap.add_argument("--cuts", type=int, default=6, help="how many random marks")
    ap.add_argument("--timeout", type=int, default=patience(300))
    ap.add_argument("--seed", type=int, help="of the delays after the marks (random when absent)")
    ap.add_argument("--check", help="only check this saved volume image")
    args = ap.parse_args()
    if args.check:
        problems, info = check_volume(open(args.check, "rb").read())
        print(info)
        print("\n".join(problems) or "no problems")
        return 1 if problems else 0
    os.makedirs(args.work, exist_ok=True)
    with open(args.ufs_images) as f:
        manifest = json.load(f)
    passed = failed = 0
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    print("softdep-crash: seed %d" % seed)
    rng = random.Random(seed)
    args.unit = args.ufs
    steps = args.steps.split(",") if args.steps else \
        [str(n) for n in sorted(rng.sample(range(12), args.cuts))] + ["idle"]
    roots = (root_image(args, "crash-root", {"systest.select": "sucrash\n",
                                             "sucrash.mode": "%d\n" % args.ufs}),
             root_image(args, "check-root", {"systest.select": "sufsck\n",
                                             "sufsck.mode": "%d\n" % args.ufs}))
    for step in steps:
        problems = one_boot(args, manifest, roots, step, rng.uniform(0, 0.3))
        if problems:
            failed += 1
            print("FAIL softdep-crash.%s: %s" % (step, problems[0]))
            for p in problems[1:40]:
                print("  " + p)
        else:
            passed += 1
            print("ok softdep-crash.%s" % step)
    print("softdep-crash: %d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
