#!/usr/bin/env python3
"""The statically declared boot settings, read back from the built kernel
image: every tunable record the image's sysinit set points to (path, the
variable it sets and, for text, the buffer size) is decoded from the ELF
file together with the variable's value at build time, and the kernel's
tunable table (name, type, default, range) is decoded from its array.
Both must hold what the list typed below says: each setting declared
once, of its kind, with its value at build time, and a table row of that
type whose default is that value and whose range takes it.

  static_tunables.py KERNEL
"""
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sysinit_table import Image  # noqa: E402

# (path, kind, value at build time), typed from the description of the
# kernel environment; kinds int, ulong and str (size, text).
SETTINGS = [
    ("debug.debugger_on_panic", "int", 1),
    ("debug.mpsafevfs", "int", 1),
    ("debug.mpsafevm", "int", 1),
    ("debug.trace_on_panic", "int", 1),
    ("hw.ata.ata_dma", "int", 1),
    ("hw.ata.atapi_dma", "int", 1),
    ("hw.ata.wc", "int", 1),
    ("hw.cbb.intr_mask", "int", 57016),
    ("hw.cbb.start_16_io", "ulong", 256),
    ("hw.cbb.start_32_io", "ulong", 4096),
    ("hw.cbb.start_memory", "ulong", 0xF8000000),
    ("hw.intr_storm_threshold", "int", 500),
    ("hw.pci.do_power_resume", "int", 1),
    ("hw.pci.enable_io_modes", "int", 1),
    ("hw.pci.enable_msi", "int", 1),
    ("hw.pci.host_mem_start", "ulong", 0x80000000),
    ("hw.pci.irq_override_mask", "int", 57080),
    ("hw.re.mc_vc_mid", "int", -1),
    ("kern.cam.da.default_timeout", "int", 60),
    ("kern.cam.da.retry_count", "int", 4),
    ("kern.cam.periph_busy_delay", "int", 500),
    ("kern.cam.periph_noresrc_delay", "int", 500),
    ("kern.cam.periph_selto_delay", "int", 1000),
    ("kern.elf32.fallback_brand", "int", 9),
    ("kern.log_console_output", "int", 1),
    ("kern.smp.disabled", "int", 1),
    ("module_path", "str", (1024, "/boot/kernel;/boot/modules;/modules;/boot;/")),
    ("net.inet.tcp.sack.enable", "int", 1),
    ("net.isr.defaultqlimit", "int", 256),
    ("net.isr.defaultthreads", "int", 1),
    ("net.isr.maxqlimit", "int", 10240),
    ("net.isr.maxthreads", "int", -1),
    ("security.bsd.suser_enabled", "int", 1),
    ("vm.boot_pages", "int", 48),
    ("vm.exec_map_entries", "int", 16),
    ("vm.idlezero_enable", "int", 1),
    ("vm.idlezero_maxrun", "int", 16),
    ("vm.redzone.panic", "int", 1),
    # Those that start at 0.
    ("debug.bloatometer", "int", 0),
    ("debug.cpufreq.lowest", "int", 0),
    ("debug.cpufreq.verbose", "int", 0),
    ("debug.mpsafenet", "int", 0),
    ("debug.redzone", "int", 0),
    ("debug.rman_debug", "int", 0),
    ("dev.status_print_disabled", "int", 0),
    ("hw.apic.enable_extint", "int", 0),
    ("hw.bus.devctl_disable", "int", 0),
    ("hw.cardbus.cis_debug", "int", 0),
    ("hw.cardbus.debug", "int", 0),
    ("hw.cbb.debug", "ulong", 0),
    ("hw.pccard.cis_debug", "int", 0),
    ("hw.pccard.debug", "int", 0),
    ("hw.pci.do_power_nodriver", "int", 0),
    ("hw.syscons.sc_no_suspend_vtswitch", "int", 0),
    ("kern.always_console_output", "int", 0),
    ("kern.cam.cam_srch_hi", "int", 0),
    ("kern.geom.debugflags", "int", 0),
    ("kern.ipc.mbuf_throttle_enable", "int", 0),
    ("machdep.disable_mtrrs", "int", 0),
    ("net.isr.bindthreads", "int", 0),
    ("net.isr.direct", "int", 0),
    ("net.isr.direct_force", "int", 0),
    ("vm.old_contigmalloc", "int", 0),
]

# The table's type numbers (sys/sys/tunable.h).
TABLE_TYPE = {"int": 0, "ulong": 2, "str": 4}
ROW = struct.Struct("<IiqqqiI")  # name, type, default, low, high, rule, checker


class Kernel(Image):
    """The image with its zero-filled sections too: a variable there
    starts at 0."""

    def __init__(self, path):
        super().__init__(path)
        d = self.data
        shoff, = struct.unpack_from("<I", d, 0x20)
        shentsize, shnum = struct.unpack_from("<HH", d, 0x2e)
        self.bss = []
        for i in range(shnum):
            _, typ, _, addr, _, size = struct.unpack_from("<IIIIII", d, shoff + i * shentsize)
            if addr and typ == 8:
                self.bss.append((addr, size))

    def initial(self, addr, n):
        if any(a <= addr and addr + n <= a + s for a, s in self.bss):
            return bytes(n)
        return self.read(addr, n)


def symbols(kernel):
    names, funcs, sizes = {}, {}, {}
    nm = subprocess.run(["nm", "-S", kernel], capture_output=True, text=True, check=True)
    for line in nm.stdout.splitlines():
        parts = line.split()
        if len(parts) == 4:
            addr, size, typ, name = int(parts[0], 16), int(parts[1], 16), parts[2], parts[3]
            sizes[name] = size
        elif len(parts) == 3:
            addr, typ, name = int(parts[0], 16), parts[1], parts[2]
        else:
            continue
        names[name] = addr
        if typ in "tTwW":
            funcs.setdefault(addr, name)
    return names, funcs, sizes


def records(img, names, funcs):
    """{path: [(kind, value)]} from the tunable records of the sysinit set."""
    out = {}
    start, stop = names["__start_set_sysinit_set"], names["__stop_set_sysinit_set"]
    for a in range(start, stop, 4):
        ptr, = struct.unpack("<I", img.read(a, 4))
        _, _, fn, arg = struct.unpack("<IIII", img.read(ptr, 16))
        func = funcs.get(fn, "")
        if func not in ("tunable_int_init", "tunable_long_init", "tunable_ulong_init",
                        "tunable_str_init"):
            continue
        kind = func[len("tunable_"):-len("_init")]
        path, var = struct.unpack("<II", img.read(arg, 8))
        if kind == "str":
            size, = struct.unpack("<i", img.read(arg + 8, 4))
            text = img.initial(var, size).split(b"\0")[0].decode()
            value = (size, text)
        else:
            value, = struct.unpack("<I" if kind == "ulong" else "<i", img.initial(var, 4))
        out.setdefault(img.string(path), []).append((kind, value))
    return out


def table(img, names, sizes):
    base = names["tunable_table"]
    count, = struct.unpack("<i", img.read(names["tunable_table_count"], 4))
    if sizes.get("tunable_table") != count * ROW.size:
        raise SystemExit("tunable_table: %s bytes for %d rows of %d" %
                         (sizes.get("tunable_table"), count, ROW.size))
    rows = {}
    for i in range(count):
        name, typ, dflt, lo, hi, _, _ = ROW.unpack(img.read(base + i * ROW.size, ROW.size))
        rows[img.string(name)] = (typ, dflt, lo, hi)
    return rows


def main():
    kernel = sys.argv[1]
    img = Kernel(kernel)
    names, funcs, sizes = symbols(kernel)
    recs = records(img, names, funcs)
    rows = table(img, names, sizes)
    problems = []
    for path, kind, value in SETTINGS:
        got = recs.get(path, [])
        if [k for k, _ in got] != [kind]:
            problems.append("%s: declared as %s, want one %s record" %
                            (path, [k for k, _ in got] or "nothing", kind))
        elif got[0][1] != value:
            problems.append("%s: %r at build time, want %r" % (path, got[0][1], value))
        row = rows.get(path)
        if row is None:
            problems.append("%s: no row in the tunable table" % path)
            continue
        typ, dflt, lo, hi = row
        if typ != TABLE_TYPE[kind]:
            problems.append("%s: table type %d, want %d" % (path, typ, TABLE_TYPE[kind]))
        if kind == "str":
            if hi < len(value[1]) or hi >= value[0]:
                problems.append("%s: table takes %d bytes, the buffer %d" %
                                (path, hi, value[0]))
            continue
        if dflt != value:
            problems.append("%s: table default %d, want %d" % (path, dflt, value))
        if not lo <= value <= hi:
            problems.append("%s: table range %d..%d refuses %d" % (path, lo, hi, value))
    listed = {s[0] for s in SETTINGS}
    for path in sorted(set(recs) - listed):
        problems.append("%s: declared statically but not a static setting" % path)
    for p in problems:
        print("FAIL " + p)
    print("static tunables: %d settings, %d problems" % (len(SETTINGS), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
