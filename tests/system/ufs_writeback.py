"""The host's side of the UFS write test: the guest's memory is saved
through QEMU's QMP socket when the guest shuts down (QEMU pauses there
instead of exiting), the writable images are cut out of it at the
addresses the kernel announced for their memory disks, and their bytes
are checked: UFS1 with sleuthkit (fsstat reads the volume and the time
of its last write, icat the file), UFS2 against the image makefs made
(everything outside the metadata the kernel rewrites and the file's own
blocks is unchanged), both with the clean flag set, and both against
their own group maps (ufsmaps.py: no live pointer to a free fragment,
counters that match the maps, fsstat's free counts on UFS1)."""

import json
import os
import re
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ufsimg  # noqa: E402
import ufsmaps  # noqa: E402
import ufsns_check  # noqa: E402

KERNBASE = 0xC0000000


class MemorySaver(threading.Thread):
    """Waits on QMP for the guest's shutdown, saves its memory, quits."""

    def __init__(self, path, dump, size):
        super().__init__(daemon=True)
        self.path, self.dump, self.size = path, dump, size
        self.saved, self.problem = False, None

    def run(self):
        sock = None
        try:
            deadline = time.monotonic() + 60
            while sock is None:
                try:
                    sock = socket.socket(socket.AF_UNIX)
                    sock.connect(self.path)
                except OSError:
                    sock = None
                    if time.monotonic() > deadline:
                        self.problem = "no QMP socket"
                        return
                    time.sleep(0.1)
            f = sock.makefile("rwb", buffering=0)
            f.readline()
            self.cmd(f, {"execute": "qmp_capabilities"})
            while True:
                line = f.readline()
                if not line:
                    self.problem = "QMP closed before the shutdown"
                    return
                if json.loads(line).get("event") == "SHUTDOWN":
                    break
            self.cmd(f, {"execute": "pmemsave",
                         "arguments": {"val": 0, "size": self.size, "filename": self.dump}})
            self.saved = True
            self.cmd(f, {"execute": "quit"})
        except (OSError, ValueError) as e:
            self.problem = str(e)
        finally:
            if sock is not None:
                sock.close()

    @staticmethod
    def cmd(f, obj):
        f.write(json.dumps(obj).encode() + b"\n")
        while True:
            reply = json.loads(f.readline())
            if "return" in reply or "error" in reply:
                return reply


def qemu_args(work, mem_mib):
    path = os.path.join(work, "qmp.sock")
    if os.path.exists(path):
        os.unlink(path)
    saver = MemorySaver(path, os.path.join(work, "memory.dump"), mem_mib << 20)
    return saver, ["-qmp", "unix:%s,server,nowait" % path, "-action", "shutdown=pause"]


def image_bytes(lines, memory, name, size):
    pat = re.compile(r"md\d+: Preloaded image <%s> %d bytes at 0x([0-9a-f]+)$" %
                     (re.escape(os.path.basename(name)), size))
    for l in lines:
        m = pat.search(l)
        if m:
            phys = int(m.group(1), 16) - KERNBASE
            return memory[phys:phys + size]
    return None


def check_ufs1(path, expect):
    out = subprocess.run(["fsstat", path], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT).stdout.decode()
    if "UFS 1" not in out:
        return "fsstat does not read it: %s" % out[:200]
    if "Last Written: 2020-" not in out:
        return "fsstat: the superblock was not written by the guest"
    vol = ufsimg.Volume(open(path, "rb").read())
    ino = vol.lookup("rw/target")
    got = subprocess.run(["icat", path, str(ino)], stdout=subprocess.PIPE).stdout
    if got != expect:
        return "icat: %d bytes, not the %d expected" % (len(got), len(expect))
    return None


def metadata_ranges(vol, ino):
    """Byte ranges the kernel may rewrite: superblock, summary, group
    headers, inode blocks, and the file's indirect and data blocks."""
    fs = vol.fsize
    r = [(vol.sboff, vol.sboff + 8192)]
    sb = vol.sb
    csaddr = int.from_bytes(sb[1096:1104], "little", signed=True)
    cssize = int.from_bytes(sb[156:160], "little", signed=True)
    r.append((csaddr * fs, csaddr * fs + cssize + vol.bsize))
    for c in range(vol.ncg):
        start = vol.cgstart(c)
        r.append(((start + vol.cg_header_frag) * fs, (start + vol.cg_header_frag) * fs + vol.bsize))
        ib = (start + vol.cg_inode_frag) * fs
        r.append((ib, ib + vol.ipg * (256 if vol.ufs2 else 128)))
    ip = vol.inode(ino)
    width = 8 if vol.ufs2 else 4
    for k in range(3):
        off = ip["daddr_off"] + width * (12 + k)
        a = int.from_bytes(vol.data[off:off + width], "little", signed=True)
        if a > 0:
            r.append((a * fs, a * fs + vol.bsize))
    for lbn in range((ip["size"] + vol.bsize - 1) // vol.bsize):
        a = vol.block_addr(ino, lbn)
        r.append((a * fs, a * fs + vol.bsize))
    return r


def check_ufs2(data, original, expect):
    vol = ufsimg.Volume(data)
    orig = ufsimg.Volume(original)
    ino = vol.lookup("rw/target")
    if vol.read(ino) != expect:
        return "the file's bytes differ from the expected ones"
    mask = bytearray(len(data))
    for a, b in metadata_ranges(orig, ino) + metadata_ranges(vol, ino):
        mask[a:b] = b"\x01" * (min(b, len(data)) - a)
    for i in range(0, len(data), 512):
        if not any(mask[i:i + 512]) and data[i:i + 512] != original[i:i + 512]:
            return "bytes changed at %d, outside the file and the metadata" % i
    return None


def check(manifest, lines, saver, work):
    """Problems found in the writable images after the run."""
    saver.join(10)
    dump = os.path.join(work, "memory.dump")
    if not saver.saved or not os.path.exists(dump):
        return ["guest memory not saved (%s)" % saver.problem]
    memory = open(dump, "rb").read()
    os.unlink(dump)
    problems = []
    for im in manifest:
        if im.get("ns"):
            original = open(im["image"], "rb").read()
            data = image_bytes(lines, memory, im["image"], len(original))
            if data is None:
                problems.append("%s: no preload announcement" % im["name"])
            else:
                problems += ufsns_check.check(im["name"], im["version"], data, work)
                after = os.path.join(work, im["name"] + ".maps")
                with open(after, "wb") as f:
                    f.write(data)
                problems += ufsmaps.check(im["name"], data, after)
            continue
        original = open(im["image"], "rb").read()
        data = image_bytes(lines, memory, im["image"], len(original))
        if not im["rw"]:
            # Kept for later host checks of what programs left there.
            if data is not None:
                with open(os.path.join(work, im["name"] + ".after"), "wb") as f:
                    f.write(data)
            continue
        if data is None:
            problems.append("%s: no preload announcement" % im["name"])
            continue
        vol = ufsimg.Volume(data)
        if vol.clean != 1:
            problems.append("%s: not marked clean after unmount" % im["name"])
        expect = open(im["expect"], "rb").read()
        out = os.path.join(work, im["name"] + ".after")
        with open(out, "wb") as f:
            f.write(data)
        why = check_ufs1(out, expect) if im["version"] == 1 else \
            check_ufs2(data, original, expect)
        if why:
            problems.append("%s: %s" % (im["name"], why))
        problems += ufsmaps.check(im["name"], data, out)
    return problems
