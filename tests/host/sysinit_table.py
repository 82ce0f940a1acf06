#!/usr/bin/env python3
"""The start-up steps of the kernel foundation, read back from the built
kernel image: every record of the image's sysinit set (subsystem, order,
function, argument) is decoded from the ELF file, and the steps typed
below must stand at their place in the start-up order. Module steps are
named by their module; kernel processes are not checked here.

  sysinit_table.py KERNEL
"""
import struct
import subprocess
import sys

FIRST, SECOND, THIRD, MIDDLE, LAST = 0, 1, 2, 0x1000000, 0xfffffff

# (subsystem, order, function)
STEPS = [
    (0x700000, MIDDLE, "tunable_int_init"),
    (0x700000, MIDDLE, "tunable_ulong_init"),
    (0x700000, MIDDLE, "tunable_str_init"),
    (0x700000, LAST, "set_boot_verbose"),
    (0x800001, FIRST, "print_caddr_t"),
    (0x800001, SECOND, "print_caddr_t"),
    (0x1800000, FIRST, "kmeminit"),
    (0x1800000, SECOND, "malloc_init"),
    (0x1800000, LAST, "init_dynamic_kenv"),
    (0x1800000, LAST, "sysctl_register_all"),
    (0x1b00000, MIDDLE, "mtx_sysinit"),
    (0x1b00000, LAST, "arc4_init"),
    (0x1b00000, LAST, "kobj_init_mutex"),
    (0x1c00000, FIRST, "eventhandler_init"),
    (0x2000000, FIRST, "linker_init"),
    (0x2000000, FIRST, "module_init"),
    (0x2000000, SECOND, "link_elf_init"),
    (0x2000000, MIDDLE, "linker_preload"),
    (0x2000000, LAST, "linker_init_kernel_modules"),
    (0x2000000, LAST, "linker_stop_class_add"),
    (0x2200000, FIRST, "proc0_init"),
    (0x2200000, LAST, "init_taskqueue_list"),
    (0x2200000, LAST, "shutdown_conf"),
    (0x2500000, FIRST, "create_init"),
    (0x3100000, MIDDLE, "log_drvinit"),
    (0x3800000, SECOND, "taskqueue_define_fast"),
    (0x3800000, SECOND, "taskqueue_define_kqueue"),
    (0x3800000, SECOND, "taskqueue_define_swi"),
    (0x3800000, SECOND, "taskqueue_define_swi_giant"),
    (0x3800000, SECOND, "taskqueue_define_thread"),
    (0x9000000, FIRST, "kmstartup"),
    (0x9000000, SECOND, "tcov_init"),
    (0xa800000, FIRST, "run_interrupt_driven_config_hooks"),
    (0xd000000, FIRST, "proc0_post"),
    (0xe000000, FIRST, "kick_init"),
    (0xed00000, LAST, "tarno_cksum_debug_init"),
]

# Module registrations (module_register_init), by module name.
MODULES = [
    (0x3100000, FIRST, "rootbus"),
    (0x3100000, MIDDLE, "mem"),
    (0x3100000, MIDDLE, "null"),
    (0x3100000, MIDDLE, "watchdog"),
    (0x3100000, MIDDLE, "cpu/cpufreq"),
]


class Image:
    def __init__(self, path):
        self.data = open(path, "rb").read()
        d = self.data
        shoff, = struct.unpack_from("<I", d, 0x20)
        shentsize, shnum = struct.unpack_from("<HH", d, 0x2e)
        self.secs = []
        for i in range(shnum):
            _, typ, _, addr, off, size = struct.unpack_from("<IIIIII", d, shoff + i * shentsize)
            if addr and typ != 8:  # SHT_NOBITS holds no bytes in the file
                self.secs.append((addr, off, size))

    def read(self, addr, n):
        for a, o, s in self.secs:
            if a <= addr and addr + n <= a + s:
                return self.data[o + addr - a:o + addr - a + n]
        raise ValueError("address %#x is not in the image" % addr)

    def string(self, addr):
        out = b""
        while True:
            c = self.read(addr + len(out), 1)
            if c == b"\0":
                return out.decode()
            out += c


def main():
    kernel = sys.argv[1]
    img = Image(kernel)
    names, funcs = {}, {}
    nm = subprocess.run(["nm", "-C", kernel], capture_output=True, text=True, check=True)
    for line in nm.stdout.splitlines():
        parts = line.split(" ", 2)
        if len(parts) != 3:
            continue
        addr = int(parts[0], 16)
        names[parts[2]] = addr
        if parts[1] in "tTwW":
            # "f(void*)", "(anonymous namespace)::f(void*)": just f.
            funcs.setdefault(addr, parts[2].split("(anonymous namespace)::")[-1].split("(")[0])
    start, stop = names["__start_set_sysinit_set"], names["__stop_set_sysinit_set"]
    recs = set()
    mods = set()
    for a in range(start, stop, 4):
        ptr, = struct.unpack("<I", img.read(a, 4))
        sub, order, fn, arg = struct.unpack("<IIII", img.read(ptr, 16))
        name = funcs.get(fn, "%#x" % fn)
        recs.add((sub, order, name))
        if name == "module_register_init":
            modname, = struct.unpack("<I", img.read(arg, 4))
            mods.add((sub, order, img.string(modname)))
    failed = 0
    for want in STEPS:
        if want not in recs:
            where = sorted((s, o) for s, o, n in recs if n == want[2])
            print("FAIL %s: wanted at %#x order %#x, found at %s" %
                  (want[2], want[0], want[1], ["%#x/%#x" % w for w in where] or "nowhere"))
            failed += 1
    for want in MODULES:
        if want not in mods:
            where = sorted((s, o) for s, o, n in mods if n == want[2])
            print("FAIL module %s: wanted at %#x order %#x, found at %s" %
                  (want[2], want[0], want[1], ["%#x/%#x" % w for w in where] or "nowhere"))
            failed += 1
    print("%d of %d foundation steps in place" %
          (len(STEPS) + len(MODULES) - failed, len(STEPS) + len(MODULES)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
