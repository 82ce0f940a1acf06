#!/usr/bin/env python3
"""Crash dumps on an IDE disk, read back on the host. The plain kernel
runs only the program crashdump; ad0's first sector carries an order
("KESTOVA-CRASHDUMP <mode>"), so the program names ad0 as dump device with
DIOCSKERNELDUMP, sets machdep.do_minidump and panics through
debug.kdb.panic. One boot per mode:

  mini   a minidump: both kernel dump headers (magic, parity, length),
         the minidump header, the kernel's text read through the dumped
         page tables equal to the kernel file's, the message buffer ending
         in what the serial console printed from the panic on;
  full   an ELF core: readelf reads its header and program headers, the
         chunks lie where the program headers say, the kernel's text at
         its physical address equals the file's;
  small  a 1 MB disk: "Dump failed. Partition too small." and not one
         byte of the image changed;
  ctrlc  a full dump interrupted from the serial console: a key prints
         " (CTRL-C to abort) ", Ctrl-C ends it with "Dump aborted" and no
         trailer;
  key    a full dump with a key other than Ctrl-C typed: answered, and the
         dump goes on to a whole one.

The headers and formats are decoded here with struct layouts typed from
the format's description, independently of the kernel's code."""

import argparse
import functools
import importlib.util
import os
import re
import select
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "kernel"))
import run as krun  # noqa: E402
from patience import patience  # noqa: E402  (boot limits that grow with the load)

run_mod = importlib.util.spec_from_file_location("sysrun", os.path.join(HERE, "run.py"))
sysrun = importlib.util.module_from_spec(run_mod)
run_mod.loader.exec_module(sysrun)

ORDER = b"KESTOVA-CRASHDUMP "
KERNBASE = 0xC0000000
PAGE = 4096
MIB = 1 << 20
KDH = struct.Struct(">20s12sIIQQI64s192s192s")  # the parity word apart
assert KDH.size == 508
MDH = struct.Struct("<24sIIIIII")
assert MDH.size == 48
EHDR = struct.Struct("<16sHHIIIIIHHHHHH")
assert EHDR.size == 52
PHDR = struct.Struct("<8I")
assert PHDR.size == 32
PANIC_TEXT = "kdb_sysctl_panic"
MEMORY_MB = 128
MODES = {"mini": 160, "full": 160, "small": 1, "ctrlc": 160, "key": 160}  # disk MB


def roundup(n, to):
    return (n + to - 1) // to * to


def cstr(b):
    return b.split(b"\0", 1)[0].decode("latin-1")


def parse_kdh(b):
    """The kernel dump header's fields, or raises ValueError."""
    if len(b) != 512:
        raise ValueError("header of %d bytes" % len(b))
    words = struct.unpack("<128I", b)
    if functools.reduce(lambda a, w: a ^ w, words, 0) != 0:
        raise ValueError("parity: the 128 words XOR to %#x" % functools.reduce(
            lambda a, w: a ^ w, words, 0))
    f = KDH.unpack_from(b)
    h = dict(magic=cstr(f[0]), arch=cstr(f[1]), version=f[2], archver=f[3],
             length=f[4], time=f[5], blocksize=f[6], hostname=cstr(f[7]),
             versionstr=cstr(f[8]), panicstr=cstr(f[9]))
    for name, size in (("hostname", 64), ("versionstr", 192), ("panicstr", 192)):
        if len(h[name]) >= size:
            raise ValueError("%s not terminated" % name)
    return h


def check_kdh(h, disk_size):
    want = dict(magic="Kestova Kernel Dump", arch="i386", version=1, archver=2,
                blocksize=512, panicstr=PANIC_TEXT)
    problems = ["header %s %r, not %r" % (k, h[k], v) for k, v in want.items() if h[k] != v]
    if not h["versionstr"]:
        problems.append("header: empty version string")
    if h["time"] == 0:
        problems.append("header: no dump time")
    if h["length"] + 1024 > disk_size:
        problems.append("header: length %d past the disk" % h["length"])
    return problems


def dump_body(img):
    """(leader, body, trailer header) from the end of the image."""
    trailer = img[-512:]
    h = parse_kdh(trailer)
    start = len(img) - 1024 - h["length"]
    if start < 0:
        raise ValueError("length %d past the disk" % h["length"])
    leader = img[start:start + 512]
    if leader != trailer:
        raise ValueError("leader at %d differs from the trailer" % start)
    return h, img[start + 512:start + 512 + h["length"]]


def kernel_text(kernel):
    """(virtual address, bytes) of the kernel file's .text."""
    data = open(kernel, "rb").read()
    e = EHDR.unpack_from(data)
    shoff, shentsize, shnum, shstrndx = e[6], e[11], e[12], e[13]
    sec = lambda i: struct.unpack_from("<10I", data, shoff + i * shentsize)
    strtab = sec(shstrndx)
    for i in range(shnum):
        s = sec(i)
        name = cstr(data[strtab[4] + s[0]:strtab[4] + s[0] + 64])
        if name == ".text":
            return s[3], data[s[4]:s[4] + s[5]]
    raise ValueError("no .text in %s" % kernel)


class Minidump:
    def __init__(self, body):
        f = MDH.unpack_from(body)
        self.magic, self.version, self.msgbufsize, self.bitmapsize, self.ptesize, \
            self.kernbase, self.pad = cstr(f[0]), f[1], f[2], f[3], f[4], f[5], f[6]
        pos = PAGE
        self.msgbuf = body[pos:pos + self.msgbufsize]
        pos += roundup(self.msgbufsize, PAGE)
        self.bitmap = body[pos:pos + self.bitmapsize]
        pos += roundup(self.bitmapsize, PAGE)
        self.ptes = body[pos:pos + self.ptesize]
        pos += self.ptesize
        self.pages_at = pos
        self.index = {}
        words = struct.unpack("<%dI" % (len(self.bitmap) // 4), self.bitmap)
        for w, bits in enumerate(words):
            for b in range(32):
                if bits >> b & 1:
                    self.index[(w * 32 + b) * PAGE] = len(self.index)
        self.body = body

    def problems(self):
        p = []
        if self.magic != "minidump Kestova/i386" or self.version != 1:
            p.append("minidump header %r version %d" % (self.magic, self.version))
        if self.kernbase != KERNBASE or self.pad != 0:
            p.append("minidump kernbase %#x, last word %d" % (self.kernbase, self.pad))
        if self.ptesize % PAGE or self.ptesize == 0:
            p.append("minidump ptesize %d" % self.ptesize)
        want = self.pages_at + PAGE * len(self.index)
        if want != len(self.body):
            p.append("minidump: %d bytes for %d pages, dump length %d" %
                     (want, len(self.index), len(self.body)))
        if self.body[MDH.size:PAGE] != bytes(PAGE - MDH.size):
            p.append("minidump header page not zero-filled")
        # Every page-table entry of a 4 MB slot steps by 4096 from the
        # slot's frame and ends in 0x63 (made-up tables of large pages).
        for s in range(self.ptesize // PAGE):
            pt = struct.unpack_from("<1024I", self.ptes, s * PAGE)
            if pt[0] & 0xFFF == 0x63 and all(
                    pt[i] == (pt[0] & ~0xFFF) + i * PAGE | 0x63 for i in range(1024)):
                if pt[0] & 0x3FFFFF != 0x63:
                    p.append("slot %d: made-up table off a 4 MB frame" % s)
        return p

    def pa(self, va):
        slot = (va - self.kernbase) >> 22
        if slot < 0 or (slot + 1) * PAGE > len(self.ptes):
            return None
        pte, = struct.unpack_from("<I", self.ptes, slot * PAGE + ((va >> 12) & 1023) * 4)
        return (pte & ~0xFFF) | (va & 0xFFF) if pte & 1 else None

    def read(self, va, n):
        out = b""
        while n > 0:
            pa = self.pa(va)
            if pa is None:
                raise ValueError("%#x not mapped in the dumped tables" % va)
            idx = self.index.get(pa & ~0xFFF)
            if idx is None:
                raise ValueError("page %#x of %#x not in the dump" % (pa & ~0xFFF, va))
            off = self.pages_at + idx * PAGE + (pa & 0xFFF)
            take = min(n, PAGE - (pa & 0xFFF))
            out += self.body[off:off + take]
            va, n = va + take, n - take
        return out


def msgbuf_problems(ring, console):
    """The ring's text from the panic on equals the console's."""
    text = ring.replace(b"\0", b"").decode("latin-1")
    end = re.search(r"Dumping \d+ MB:", text)
    if end is None:
        return ["message buffer: no \"Dumping N MB:\" line"]
    ordered = text[end.end():] + text[:end.end()]
    ordered = ordered.replace("\0", "")
    at = ordered.rfind("panic: " + PANIC_TEXT)
    if at < 0:
        return ["message buffer: no panic line"]
    # Lines logged with a priority carry "<N>" in the ring only.
    tail = re.sub(r"(^|\n)<\d+>", r"\1", ordered[at:])
    cons = console.replace("\r", "")
    cat = cons.rfind("panic: " + PANIC_TEXT)
    if cat < 0 or not cons[cat:].startswith(tail):
        return ["message buffer's tail %r... is not the console's %r..." %
                (tail[:120], cons[cat:cat + 120])]
    return []


def check_mini(img, console, kernel, disk_size):
    h, body = dump_body(img)
    problems = check_kdh(h, disk_size)
    md = Minidump(body)
    problems += md.problems()
    m = re.search(r"Dumping (\d+) MB:", console)
    if not m or int(m.group(1)) != h["length"] >> 20:
        problems.append("console's size %s, header's %d MB" % (m and m.group(1), h["length"] >> 20))
    va, text = kernel_text(kernel)
    try:
        if md.read(va, len(text)) != text:
            problems.append("kernel text in the minidump differs from the file's")
    except ValueError as e:
        problems.append("kernel text: %s" % e)
    problems += msgbuf_problems(md.msgbuf, console)
    return problems


def check_full(img, console, kernel, disk_size, work):
    h, body = dump_body(img)
    problems = check_kdh(h, disk_size)
    elf = os.path.join(work, "dump.elf")
    with open(elf, "wb") as f:
        f.write(body)
    r = subprocess.run(["readelf", "-h", "-l", "-W", elf], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    out = r.stdout.decode("latin-1")
    for want in ("CORE (Core file)", "Intel 80386", "<unknown: ff>", "ELF32"):
        if want not in out:
            problems.append("readelf: no %r" % want)
    if "Error" in out or "Warning" in out:
        problems.append("readelf complains: %s" % out[:300])
    e = EHDR.unpack_from(body)
    phnum, phoff = e[10], e[5]
    fileofs = roundup(52 + 32 * phnum, PAGE)
    loads = [PHDR.unpack_from(body, phoff + 32 * i) for i in range(phnum)]
    off, total = fileofs, 0
    for i, (ptype, poff, vaddr, paddr, filesz, memsz, flags, align) in enumerate(loads):
        if (ptype, poff, vaddr, flags, align, memsz) != (1, off, paddr, 4, PAGE, filesz):
            problems.append("program header %d: %r" % (i, loads[i]))
        off += filesz
        total += filesz
    if len(loads) != int(re.search(r"\((\d+) chunks\)", console).group(1)):
        problems.append("%d program headers, console says otherwise" % len(loads))
    if fileofs + total != h["length"]:
        problems.append("fileofs %d + chunks %d != length %d" % (fileofs, total, h["length"]))
    if not loads or loads[0][3] != 0:
        problems.append("the first chunk does not start at 0")
    va, text = kernel_text(kernel)
    pa = va - KERNBASE
    hit = [l for l in loads if l[3] <= pa and pa + len(text) <= l[3] + l[4]]
    if not hit:
        problems.append("no chunk holds the kernel text at %#x" % pa)
    else:
        at = hit[0][1] + pa - hit[0][3]
        if body[at:at + len(text)] != text:
            problems.append("kernel text in the full dump differs from the file's")
    if len(re.findall(r"chunk \d+: \d+MB \(\d+ pages\)[^\n]* \.\.\. ok", console)) != len(loads):
        problems.append("not every chunk reported ok")
    return problems


def disk(work, mode):
    path = os.path.join(work, "dump.img")
    size = MODES[mode] * MIB
    with open(path, "wb") as f:
        f.truncate(size)
        f.write(ORDER + mode.encode() + b"\n")
    return path, size


def boot(args, work, img, mode):
    """The console text up to the automatic-reboot line (or the end)."""
    cmd = [krun.QEMU, "-M", "pc", "-m", str(MEMORY_MB), "-display", "none"] + \
        krun.serial_args() + [
        "-monitor", "none", "-no-reboot", "-nodefaults",
        "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
        "-kernel", os.path.abspath(args.kernel),
        "-append", "vfs.root.mountfrom=cd9660:/dev/md0",
        "-initrd", "root.iso type=md_image",
        "-drive", "if=none,id=dumpdisk,format=raw,file=%s" % img,
        "-device", "ide-hd,drive=dumpdisk,bus=ide.0,unit=0"]
    proc = subprocess.Popen(cmd, cwd=work, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, stdin=subprocess.PIPE)
    raw, typed = b"", []
    deadline = time.monotonic() + args.timeout
    try:
        while time.monotonic() < deadline:
            r, _, _ = select.select([proc.stdout], [], [], 0.5)
            if not r:
                if proc.poll() is not None:
                    break
                continue
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            raw += chunk
            if mode in ("ctrlc", "key"):
                # A key once the big chunk is under way, then Ctrl-C once
                # the writer has answered it.
                if not typed and re.search(rb"chunk 1: ", raw):
                    typed.append("x")
                    proc.stdin.write(b"x")
                    proc.stdin.flush()
                elif mode == "ctrlc" and typed == ["x"] and b" (CTRL-C to abort) " in raw:
                    typed.append("^C")
                    proc.stdin.write(b"\x03")
                    proc.stdin.flush()
            if b"Automatic reboot in" in raw:
                break
    finally:
        proc.kill()
        proc.wait()
    text = raw.decode("latin-1")
    with open(os.path.join(work, "system.console"), "w") as f:
        f.write(text)
    return text


def one_mode(args, mode):
    work = os.path.abspath(os.path.join(args.work, mode))
    os.makedirs(work, exist_ok=True)
    sysrun.select_image(args.rootimage, work, "crashdump")
    img, size = disk(work, mode)
    before = open(img, "rb").read()
    console = boot(args, work, img, mode)
    after = open(img, "rb").read()
    # (the program's own lines may still sit in the terminal's queue)
    if "panic: " + PANIC_TEXT not in console:
        return ["the program did not reach its panic"] + \
            ["  | " + l for l in console.splitlines()[-15:]]
    try:
        if mode == "small":
            problems = []
            if "\nDump failed. Partition too small.\n" not in console.replace("\r", ""):
                problems.append("no \"Partition too small\"")
            if "Dumping " in console:
                problems.append("a dump began")
            if after != before:
                problems.append("the image changed")
            return problems
        if mode == "ctrlc":
            problems = []
            c = console.replace("\r", "")
            if " (CTRL-C to abort) " not in c:
                problems.append("no answer to the first key")
            if "\nDump aborted\n" not in c:
                problems.append("no \"Dump aborted\"")
            if "Dump complete" in c:
                problems.append("the dump completed")
            if after[-512:] != bytes(512):
                problems.append("a trailer was written")
            return problems
        if "\nDump complete\n" not in console.replace("\r", ""):
            return ["no \"Dump complete\""] + ["  | " + l for l in console.splitlines()[-15:]]
        if mode == "mini":
            return check_mini(after, console, args.kernel, size)
        problems = check_full(after, console, args.kernel, size, work)
        if mode == "key" and " (CTRL-C to abort) " not in console:
            problems.append("no answer to the key")
        return problems
    except (ValueError, struct.error, AttributeError) as e:
        return ["cannot read the dump: %s" % e]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--rootimage", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--modes", default=",".join(MODES))
    ap.add_argument("--timeout", type=int, default=patience(240))
    args = ap.parse_args()
    failed = 0
    for mode in args.modes.split(","):
        problems = one_mode(args, mode)
        for p in problems:
            print("FAIL crashdump-host.%s: %s" % (mode, p))
        if not problems:
            print("ok crashdump-host.%s" % mode)
        failed += bool(problems)
    n = len(args.modes.split(","))
    print("%d passed, %d failed" % (n - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
