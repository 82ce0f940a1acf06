"""The host's reading of what the programs core and acct left on the UFS1
scratch volume: the core cores/keep.core (a SIGSEGV with 0x1234abcd in
%esi) through readelf, gdb (at the addresses the program printed) and a
note reader of this file's own, and the
accounting file acct.log decoded with a struct layout typed here.
check() gives "ok core-host.NAME" / "FAIL core-host.NAME: why" lines."""

import os
import re
import shutil
import struct
import subprocess

NT_PRSTATUS, NT_FPREGSET, NT_PRPSINFO = 1, 2, 3
ACCT = struct.Struct("<16sHHHHIIIHHIB3x")
assert ACCT.size == 48


def icat(image, path, out):
    """Copies the file at path out of the UFS1 image with sleuthkit."""
    listing = subprocess.run(["fls", "-r", "-p", image], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL).stdout.decode(errors="replace")
    for line in listing.splitlines():
        m = re.match(r"^\S+ \*?\s*(\d+):\s+(.*)$", line)
        if m and m.group(2) == path:
            data = subprocess.run(["icat", image, m.group(1)], stdout=subprocess.PIPE).stdout
            with open(out, "wb") as f:
                f.write(data)
            return data
    return None


def notes(core):
    """(type, name, descriptor) of every note in the first PT_NOTE."""
    phoff, = struct.unpack_from("<I", core, 28)
    phnum, = struct.unpack_from("<H", core, 44)
    out = []
    for i in range(phnum):
        ptype, off, _, _, filesz = struct.unpack_from("<5I", core, phoff + 32 * i)
        if ptype != 4:
            continue
        pos, end = off, off + filesz
        while pos + 12 <= end:
            namesz, descsz, ntype = struct.unpack_from("<3I", core, pos)
            name = core[pos + 12:pos + 12 + namesz].rstrip(b"\0")
            dpos = pos + 12 + ((namesz + 3) & ~3)
            out.append((ntype, name, core[dpos:dpos + descsz]))
            pos = dpos + ((descsz + 3) & ~3)
        break
    return out


def loads(elf):
    """(vaddr, memsz, flags) of every PT_LOAD of an ELF32 file."""
    phoff, = struct.unpack_from("<I", elf, 28)
    phnum, = struct.unpack_from("<H", elf, 44)
    out = []
    for i in range(phnum):
        ptype, _, vaddr, _, _, memsz, flags = struct.unpack_from("<7I", elf, phoff + 32 * i)
        if ptype == 1:
            out.append((vaddr, memsz, flags))
    return out


def text_in_core(core, prog):
    """The program's read-only segments (their whole pages) must not be
    in the core: they are the file's bytes."""
    ro = [(v, m) for v, m, fl in loads(open(prog, "rb").read()) if not fl & 2]
    if not ro:
        return "no read-only segment in %s" % prog
    segs = loads(core)
    for v, m in ro:
        lo, hi = (v + 4095) & ~4095, (v + m) & ~4095
        for cv, cm, cf in segs:
            if cv < hi and cv + cm > lo:
                return "core segment %#x+%#x (flags %d) holds text %#x..%#x" % (cv, cm, cf, lo, hi)
    return None


def check_core(core_path, prog, lines):
    core = open(core_path, "rb").read()
    res = []
    hdr = subprocess.run(["readelf", "-h", "-l", "-n", core_path], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT).stdout.decode(errors="replace")
    ok = ("CORE (Core file)" in hdr and "Intel 80386" in hdr and
          re.search(r"NOTE\s+0x", hdr) and re.search(r"LOAD\s+0x", hdr) and
          hdr.count("Kestova") >= 3)
    res.append(("readelf", None if ok else "readelf -h -l -n: %s" % hdr[:400]))
    ns = notes(core)
    ps = [d for t, n, d in ns if t == NT_PRPSINFO and n == b"Kestova"]
    st = [d for t, n, d in ns if t == NT_PRSTATUS and n == b"Kestova"]
    fp = [d for t, n, d in ns if t == NT_FPREGSET and n == b"Kestova"]
    why = None
    if len(ps) != 1 or len(ps[0]) != 108 or ps[0][8:13] != b"core\0":
        why = "process information note: %r" % ps[:1]
    elif len(st) != 1 or len(st[0]) != 104 or len(fp) != 1 or len(fp[0]) != 176:
        why = "status/FPU notes: %d/%d" % (len(st), len(fp))
    else:
        version, size, gsz, fsz, reldate, sig, tid = struct.unpack_from("<7I", st[0], 0)
        regs = struct.unpack_from("<19I", st[0], 28)
        if (version, size, gsz, fsz, sig) != (1, 104, 76, 176, 11) or tid < 100000:
            why = "status note header %r" % ((version, size, gsz, fsz, reldate, sig, tid),)
        elif regs[4] != 0x1234abcd:
            why = "%%esi %#x, not the program's 0x1234abcd" % regs[4]
    res.append(("notes", why))
    res.append(("text_left_out", text_in_core(core, prog)))
    # The addresses of the program's string and counter come from its
    # console line. The host's gdb has no handler for this OS/ABI, so it
    # reads a copy marked System V.
    where = [re.search(r"core-host: secret (0x[0-9a-f]+) marker (0x[0-9a-f]+)", l)
             for l in lines]
    where = [m for m in where if m]
    if not where:
        res.append(("gdb", "no address line from the program"))
        return res
    sysv = bytearray(core)
    sysv[7] = 0
    copy = core_path + ".sysv"
    with open(copy, "wb") as f:
        f.write(sysv)
    out = run_gdb(["-ex", "x/s " + where[-1].group(1), "-ex", "x/wx " + where[-1].group(2),
                   prog, copy])
    ok = '"core-secret-42"' in out and "0x5eed1235" in out
    res.append(("gdb", None if ok else "gdb: %s" % out[-400:]))
    res += gdb_registers(core, core_path, prog, st[0] if len(st) == 1 else None)
    return res


def run_gdb(args):
    gdb = shutil.which("gdb-multiarch") or "gdb"
    return subprocess.run([gdb, "-batch", "-nx"] + args, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT).stdout.decode(errors="replace")


# The register record of the status note, in its order (19 words): the
# trap frame's order followed by %gs.
REG_NAMES = ("fs", "es", "ds", "edi", "esi", "ebp", "isp", "ebx", "edx", "ecx", "eax",
             "trapno", "err", "eip", "cs", "eflags", "esp", "ss", "gs")
# The status layout the host's gdb reads i386 registers from (144 bytes):
# signal information, current signal, pending and held masks, four ids,
# four times, the 17 registers in this order, an FPU-valid word.
HOST_REGS = ("ebx", "ecx", "edx", "esi", "edi", "ebp", "eax", "ds", "es", "fs", "gs",
             "orig_eax", "eip", "cs", "eflags", "esp", "ss")
HOST_STATUS = struct.Struct("<3iHH2I4I32x17II")
assert HOST_STATUS.size == 144


def gdb_registers(core, core_path, prog, status):
    """The host's gdb has no handler for this OS/ABI and takes i386
    registers only from a status note in a layout it knows: the copy it
    reads carries the same registers moved into that layout, its memory
    left as written. gdb's `info registers` must show the faulting
    thread's registers and its `bt` unwind the dead process's stack
    from them."""
    if status is None:
        return [("gdb_registers", "no status note"), ("gdb_backtrace", "no status note")]
    regs = dict(zip(REG_NAMES, struct.unpack_from("<19I", status, 28)))
    sig, tid = struct.unpack_from("<2I", status, 20)
    regs["orig_eax"] = 0xffffffff
    desc = HOST_STATUS.pack(sig, 0, 0, sig, 0, 0, 0, tid, 0, 0, 0,
                            *[regs[n] for n in HOST_REGS], 0)
    note = struct.pack("<3I", 5, len(desc), NT_PRSTATUS) + b"CORE\0\0\0\0" + desc
    copy = bytearray(core)
    copy[7] = 0
    copy += bytes(-len(copy) % 4)
    off = len(copy)
    copy += note
    phoff, = struct.unpack_from("<I", copy, 28)
    phnum, = struct.unpack_from("<H", copy, 44)
    for i in range(phnum):
        if struct.unpack_from("<I", copy, phoff + 32 * i)[0] == 4:
            struct.pack_into("<I", copy, phoff + 32 * i + 4, off)
            struct.pack_into("<I", copy, phoff + 32 * i + 16, len(note))
            break
    path = core_path + ".regs"
    with open(path, "wb") as f:
        f.write(copy)
    out = run_gdb(["-ex", "set osabi GNU/Linux", "-ex", "file " + prog, "-ex", "core-file " + path,
                   "-ex", "info registers", "-ex", "info symbol $pc", "-ex", "bt"])
    got = {m.group(1): int(m.group(2), 16)
           for m in re.finditer(r"^(\w+)\s+0x([0-9a-f]+)\s", out, re.M)}
    want = {n: regs[n] for n in ("eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi",
                                 "eip", "cs", "ss", "ds", "es", "fs", "gs")}
    why = None
    if any(got.get(n) != v for n, v in want.items()):
        why = "info registers %r, the note %r: %s" % (got, want, out[-600:])
    elif (want["esi"] != 0x1234abcd or (want["cs"] & 3) != 3 or (want["ss"] & 3) != 3 or
          # The faulting function's frame: %esp at most a few saved
          # registers below its frame pointer.
          not 0 <= want["ebp"] - want["esp"] <= 32):
        why = "not the faulting user thread's registers: %r" % want
    elif not re.search(r"^fault_at_known_address( \+ \d+)? in section \.text", out, re.M):
        why = "info symbol $pc: %s" % out[-600:]
    res = [("gdb_registers", why)]
    # The chain up from the fault: the dying child, the fork, main.
    frames = re.findall(r"^#(\d+)\s+(?:0x[0-9a-f]+ in )?(\w+) \(", out, re.M)
    names = [n for _, n in frames]
    ok = (names[:1] == ["fault_at_known_address"] and "die_of" in names and
          "run_dying" in names and names[-1:] == ["main"])
    res.append(("gdb_backtrace", None if ok else "bt: %r in %s" % (names, out[-600:])))
    return res


def check_acct(data):
    recs = [ACCT.unpack_from(data, i) for i in range(0, len(data) - 47, 48)]
    mine = [r for r in recs if r[6] == 4321]
    if len(data) % 48 or not mine:
        return "%d bytes, records of uid 4321: %d" % (len(data), len(mine))
    comm, ut, st, et, _, btime, uid, gid, mem, io, tty, flag = mine[-1]
    if not comm.startswith(b"acct\0") or gid != 77 or tty != 0xffffffff or flag & 0x11 != 0x01:
        return "record %r" % (mine[-1],)
    # Compressed elapsed time of the 0.3 s sleep, in 1/64 s.
    units = (et & 8191) << (3 * (et >> 13))
    if not 16 <= units < 64 * 20:
        return "elapsed %d/64 s" % units
    if not any(r[6] == 4322 and r[11] & 0x11 == 0x11 for r in recs):
        return "no record of the killed child"
    return None


def check(image, prog, work, console, ran_core, ran_acct):
    lines = []
    if ran_core:
        path = os.path.join(work, "keep.core")
        if icat(image, "cores/keep.core", path) is None:
            lines.append("FAIL core-host.extract: no cores/keep.core on the volume")
        else:
            for name, why in check_core(path, prog, console):
                lines.append("ok core-host.%s" % name if why is None else
                             "FAIL core-host.%s: %s" % (name, why))
    if ran_acct:
        data = icat(image, "acct.log", os.path.join(work, "acct.log"))
        why = "no acct.log on the volume" if data is None else check_acct(data)
        lines.append("ok core-host.acct" if why is None else "FAIL core-host.acct: %s" % why)
    return lines
