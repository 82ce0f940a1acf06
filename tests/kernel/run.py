#!/usr/bin/env python3
"""Boot the test kernel under QEMU in several configurations and check what
it prints: how many cases it selects, one line per case ("ok", "FAIL" or
"skipped"), then "N passed, N failed, N skipped". A failed case, a case the
console does not account for, a panic, a missing summary, a time-out or a
wrong exit status fails the run. Every boot's console is kept in the work
directory as <configuration>.console."""

import argparse
import atexit
import os
import re
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scrub_check  # noqa: E402

QEMU = os.environ.get("KTEST_QEMU", "qemu-system-i386")
SUMMARY = re.compile(r"^(\d+) passed, (\d+) failed(?:, (\d+) skipped)?\s*$")
START = re.compile(r"^ktest: start, (\d+) of (\d+) cases\s*$")
RESULT = re.compile(r"^(ok|FAIL|skipped) ([A-Za-z0-9_]+)(?::.*)?$")

# RB_VERBOSE and friends, as the shim reads "-v" etc.
RB_SINGLE, RB_VERBOSE, RB_INIT_X = 0x2, 0x800, 0x400000

# The clock configurations run on guest time that follows the instruction
# count (2^ICOUNT_SHIFT ns each), so a loaded host cannot stretch or
# squeeze what the clock cases measure.
ICOUNT_SHIFT = int(os.environ.get("KTEST_ICOUNT_SHIFT", "4"))
ICOUNT = ["-icount", "shift=%d,sleep=off" % ICOUNT_SHIFT] if ICOUNT_SHIFT >= 0 else []
# Every other boot counts instructions too, but waits in host time while
# the guest is idle (sleep=on), so a host-side peer (a serial socket, a
# device model's timers) meets the guest in step as before; the RTC
# follows the same clock. A busy wait (the probes' and the shutdown's
# DELAYs, the panic's countdown) then costs its instructions, not that
# much host time: the kernel layer took 28 % less CPU (751 CPU s -> 544,
# the same 5257 cases passed).
ICOUNT_IDLE_REAL = (["-icount", "shift=%d,sleep=on" % ICOUNT_SHIFT, "-rtc", "clock=vm"]
                    if ICOUNT_SHIFT >= 0 else [])


def free_tcp_port():
    """A TCP port on the loopback that nothing listens on just now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


SIO1_SOCKETS = []


def sio1_socket():
    """A socket path of this process's own for sio1's line: boots run side
    by side never meet on it, as they may on a TCP port another takes
    between its pick and QEMU's bind."""
    path = os.path.join(tempfile.gettempdir(),
                        "ktest-sio1-%d-%d" % (os.getpid(), len(SIO1_SOCKETS)))
    if os.path.exists(path):
        os.unlink(path)
    if not SIO1_SOCKETS:
        atexit.register(lambda: [os.unlink(p) for p in SIO1_SOCKETS if os.path.exists(p)])
    SIO1_SOCKETS.append(path)
    return path


def serial_args(console="stdio", sio1_port=None, sio1_path=None):
    """sio0 (0x3F8, IRQ 4) on the console, sio1 (0x2F8, IRQ 3) on a line of
    its own that a host driver may connect to: a TCP port when one is given,
    else a socket file (sio1_path, or one of this process's own)."""
    if sio1_port is not None:
        line = "tcp:127.0.0.1:%d,server,nowait" % sio1_port
    else:
        line = "unix:%s,server,nowait" % (sio1_path or sio1_socket())
    return ["-serial", console, "-serial", line]


def make_module(path, size, seed):
    """A module image whose byte i is (i * 7 + seed) & 0xff."""
    data = bytes((i * 7 + seed) & 0xFF for i in range(size))
    with open(path, "wb") as f:
        f.write(data)


DDB_PROMPT = b"db> "
# "w ktest_kbdw 1234" and Return, as keys.
DDB_KEYBOARD_LINE = ["w", "spc", "k", "t", "e", "s", "t", "shift-minus", "k", "b", "d", "w",
                     "spc", "1", "2", "3", "4", "ret"]
DDB_KEYBOARD_TEXT = "w ktest_kbdw 1234"


class KeyboardLine:
    """Types a debugger line on QEMU's keyboard through the monitor, each
    key once the debugger has echoed the ones before it on the console,
    so that no more than one key is ever waiting in the keyboard."""

    def __init__(self, sock, keys, text):
        self.sock, self.keys, self.text = sock, keys, text.encode()
        self.i, self.out, self.mon = None, b"", None

    def start(self):
        self.mon = socket.socket(socket.AF_UNIX)
        self.mon.connect(self.sock)
        self.i, self.out = 0, b""
        self._next()

    def _next(self):
        self.mon.sendall(("sendkey %s\n" % self.keys[self.i]).encode())
        self.i += 1
        if self.i == len(self.keys):
            time.sleep(0.5)
            self.mon.close()

    def feed(self, chunk):
        if self.i is None or self.i >= len(self.keys):
            return
        self.out += chunk
        if self.text[:self.i] in self.out:
            self._next()


class DdbAnswer:
    """Types reply at every prompt of the in-kernel debugger (the cases
    that enter it expect the machine to go on); a list of replies is
    typed in turn, its last one from then on."""

    def __init__(self, proc, reply="c"):
        self.proc, self.reply, self.tail, self.count = proc, reply, b"", 0
        self.typing = None

    def feed(self, chunk):
        if self.typing is not None:
            self.typing.feed(chunk)
        data = self.tail + chunk
        n = data.count(DDB_PROMPT)
        self.tail = data[-(len(DDB_PROMPT) - 1):]
        for _ in range(n):
            self.count += 1
            reply = self.reply
            if isinstance(reply, list):
                reply = reply[min(self.count, len(reply)) - 1]
            if hasattr(reply, "start"):
                self.typing = reply
                reply.start()
            elif reply is not None and self.proc.stdin is not None:
                try:
                    self.proc.stdin.write(reply.encode() + b"\r")
                    self.proc.stdin.flush()
                except (BrokenPipeError, OSError):
                    pass


def console_stamps(cwd, append):
    """With KESTOVA_CONSOLE_TIMES=DIR, each boot's console lines go to a
    file of their own there, each with the seconds since QEMU started
    (tools/slow-cases.py sums them per case), to find where a layer's time
    goes."""
    where = os.environ.get("KESTOVA_CONSOLE_TIMES")
    if not where:
        return None
    os.makedirs(where, exist_ok=True)
    name = "%s-%d-%d.times" % (os.path.basename(os.path.abspath(cwd or ".")),
                               os.getpid(), int(time.time() * 1000) % 10**9)
    f = open(os.path.join(where, name), "w")
    f.write("# %s\n" % append)
    f.t0 = time.monotonic()
    return f


def boot(kernel, cwd, qemu_args, append, timeout, stop_on=None, serial=None,
         ddb="c", on_line=None):
    """Run QEMU until it exits, prints stop_on, panics or times out.
    serial: the -serial arguments (serial_args() when None). ddb: the line
    typed at each debugger prompt. on_line(text, proc): called with every
    console line while QEMU runs.
    Returns (exit status or None, output lines)."""
    cmd = [QEMU, "-M", "pc", "-display", "none"] + (serial or serial_args()) + [
           "-monitor", "none", "-no-reboot", "-nodefaults",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", kernel, "-append", append] + qemu_args
    if "-icount" not in cmd and "-rtc" not in cmd:
        cmd += ICOUNT_IDLE_REAL
    proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, stdin=subprocess.PIPE)
    answer = DdbAnswer(proc, ddb)
    stamps = console_stamps(cwd, append)
    lines, buf = [], b""
    deadline = time.monotonic() + timeout
    stop = None
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            stop = "timeout"
            break
        r, _, _ = select.select([proc.stdout], [], [], min(left, 0.5))
        if not r:
            if proc.poll() is not None:
                break
            continue
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            break
        answer.feed(chunk)
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            text = line.decode("utf-8", "replace").rstrip("\r")
            lines.append(text)
            if stamps is not None:
                stamps.write("%.2f %s\n" % (time.monotonic() - stamps.t0, text))
            if on_line is not None:
                on_line(text, proc)
            if text.startswith("panic:"):
                stop = "panic"
            elif stop_on and stop_on in text:
                stop = "expected"
        if stop in ("panic", "expected"):
            time.sleep(0.2)
            break
    if buf:
        lines.append(buf.decode("utf-8", "replace"))
    if stamps is not None:
        stamps.close()
    status = None
    if stop is None:
        try:
            status = proc.wait(timeout=5)  # output ended: QEMU is exiting
        except subprocess.TimeoutExpired:
            pass
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    elif status is None and stop is None:
        status = proc.returncode
    if stop == "timeout":
        lines.append("run.py: timed out after %ds" % timeout)
    return status, lines


# Trap cases of tests/kernel/trap_test.cc (trap_fatal) and the lines of
# the fatal-trap report each must print.
KERNEL_REPORT = ["instruction pointer\t= 0x20:0x", "stack pointer\t        = 0x28:0x",
                 "code segment\t\t= base 0x0, limit 0xfffff, type 0x1b",
                 "\t\t\t= DPL 0, pres 1, def32 1, gran 1",
                 "current process\t\t= 0 ("]
TRAP_CASES = [
    ("div", ["Fatal trap 18: integer divide fault while in kernel mode",
             "trap number\t\t= 18", "panic: integer divide fault"] + KERNEL_REPORT),
    ("bpt", ["Fatal trap 3: breakpoint instruction fault while in kernel mode",
             "panic: breakpoint instruction fault"] + KERNEL_REPORT),
    ("ud2", ["Fatal trap 1: privileged instruction fault while in kernel mode",
             "panic: privileged instruction fault"]),
    ("ofl", ["Fatal trap 20: overflow trap while in kernel mode",
             "panic: overflow trap"]),
    ("page", ["Fatal trap 12: page fault while in kernel mode",
              "fault virtual address\t= 0xbf000010",
              "fault code\t\t= supervisor read, page not present",
              "panic: page fault"] + KERNEL_REPORT),
    ("prot", ["Fatal trap 9: general protection fault while in kernel mode",
              "panic: general protection fault"]),
    ("rsvd", ["Fatal trap 30: reserved (unknown) fault while in kernel mode",
              "panic: reserved (unknown) fault"]),
    ("dblfault", ["Fatal double fault:", "eip = 0x", "esp = 0x", "ebp = 0x",
                  "panic: double fault"]),
]

# The debug.kdb nodes that fault on purpose; "ddb" reports the stop and
# the panic typed at its prompt ends the machine. In "trap" two "c" first
# run the faulting load again: each stop says it is the same fault.
KDB_TRAP_CASES = [
    ("trap", "trap", ["Fatal trap 12: page fault while in kernel mode",
                      "fault virtual address\t= 0x10",
                      "fault code\t\t= supervisor read, page not present",
                      "Stopped at      kdb_sysctl_trap",
                      "A fault: \"c\" runs the faulting instruction again; \"panic\" ends here",
                      "Fatal trap 12: page fault while in kernel mode",
                      "Stopped at      kdb_sysctl_trap",
                      "The same fault again (2 times in a row)",
                      "The same fault again (3 times in a row)",
                      "panic: from debugger"], ["c", "c", "panic"]),
    ("trap-code", "trap_code", ["Fatal trap 12: page fault while in kernel mode",
                                "fault virtual address\t= 0xdeadc0de",
                                "instruction pointer\t= 0x20:0xdeadc0de",
                                "Stopped at      0xdeadc0de", "panic: from debugger"], "panic"),
]


_units = [0]


def shard_takes(args):
    """Whether this run's shard (--shard K/N) takes the next configuration
    or check: they are dealt in their fixed order, each round of N the
    other way round (1..N, N..1, ...), so the shards that took the first
    boots of every case (the long ones) take the later short ones first."""
    if not args.shard:
        return True
    k, n = map(int, args.shard.split("/"))
    i = _units[0]
    _units[0] += 1
    pos = i % n
    return (pos if (i // n) % 2 == 0 else n - 1 - pos) == k - 1


def wanted(args, name):
    """Whether this run boots the configuration or check `name`."""
    return (not args.only or args.only == name) and shard_takes(args)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--work", required=True)
    # A boot of every case takes about 45 s of a free core under TCG; a
    # two-core machine running two shards beside the harness, or a loaded
    # one, needs room (a boot that ends is not slowed by it). Unless given,
    # the limit grows with the load per core when the run starts.
    ap.add_argument("--timeout", type=int, default=None)
    ap.add_argument("--only", help="run only configurations with this name")
    ap.add_argument("--shard", help="K/N: run every Nth configuration from the Kth")
    ap.add_argument("--select", help="boot only qemu32, with ktest.select= this "
                    "(comma-separated case name prefixes)")
    ap.add_argument("--kmod", help="directory of the test modules")
    ap.add_argument("--plain-kernel", help="the kernel without the test cases")
    ap.add_argument("--rootimage", help="the root image of the first-user-process boot")
    args = ap.parse_args()
    if args.timeout is None:
        args.timeout = int(180 * max(1.0, 1 + os.getloadavg()[0] / (os.cpu_count() or 1)))
    if args.select:
        args.only = "qemu32"

    kernel = os.path.abspath(args.kernel)
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    mods = [("a.bin", 5000, "/boot/modules/a.bin"), ("b.bin", 4096 * 3 + 1, "b.bin")]
    for i, (f, size, _) in enumerate(mods):
        make_module(os.path.join(work, f), size, i)
    initrd = ",".join("%s name=%s" % (os.path.join(work, f), name)
                      for f, _, name in mods)
    mod_env = "ktest.nmod=%d " % len(mods) + " ".join(
        "ktest.mod%d=%s ktest.mod%d_size=%d" % (i, name, i, size)
        for i, (_, size, name) in enumerate(mods))

    # Relative kernel path: the name reaches the kernel without its "/".
    rel = os.path.relpath(kernel, work)

    # name, -cpu, expected vendor/`cpu` after identification/family, flags,
    # kernel as given, -m in MB, extra environment words, and what machine
    # start-up must find: the model name (blanks as "_"), the CPU class
    # (2 = 486, 3 = 586, 4 = 686) and whether the F00F workaround is on.
    # Every case runs on the newest and the oldest model (qemu32, 486);
    # the other models and memory sizes run the cases that can tell them
    # apart (ktest_main.cc's "@machine": identification, start-up, pmap,
    # traps, FPU, clocks, memory sizing), not every case once more.
    machine = "ktest.select=@machine"
    configs = [
        ("qemu32", "qemu32", "GenuineIntel", 14, 6, "-v", kernel, 64, "",
         "QEMU_Virtual_CPU_version_2.5+", 4, 0),
        ("486", "486", "GenuineIntel", 4, 4, "", kernel, 64, "",
         "i486_DX4", 2, 0),
        ("pentium", "pentium", "GenuineIntel", 5, 5, "-s", kernel, 64, machine,
         "Pentium/P55C", 3, 1),
        ("pentium3", "pentium3", "GenuineIntel", 15, 6, "-sx", rel, 64, machine,
         "Pentium_III/Pentium_III_Xeon/Celeron", 4, 0),
        ("coreduo", "coreduo", "GenuineIntel", 7, 6, "", kernel, 64,
         "shim.bi_size=200 ktest.bi_size=200 " + machine,
         "Genuine_Intel(R)_CPU___________T2600__@_2.16GHz", 4, 0),
        ("athlon", "athlon", "AuthenticAMD", 7, 6, "-v", kernel, 64, machine,
         "QEMU_Virtual_CPU_version_2.5+", 4, 0),
        ("qemu32-112m", "qemu32", "GenuineIntel", 14, 6, "", kernel, 112, machine,
         "QEMU_Virtual_CPU_version_2.5+", 4, 0),
        ("486-112m", "486", "GenuineIntel", 4, 4, "-v", kernel, 112, machine,
         "i486_DX4", 2, 0),
        # hw.physmem below the installed memory; INT 12h declared broken.
        ("physmem", "pentium3", "GenuineIntel", 15, 6, "", kernel, 112,
         "hw.physmem=0x3000000 hw.hasbrokenint12=1 ktest.physmem_cap=0x3000000 " + machine,
         "Pentium_III/Pentium_III_Xeon/Celeron", 4, 0),
        # System tunables, a clock rate that must be refused and a value
        # too long for the environment; only the configuration tests run.
        ("tunables", "qemu32", "GenuineIntel", 14, 6, "", kernel, 64,
         "kern.maxdsiz=768m kern.maxusers=0 kern.hz=-5 "
         "ktest.maxdsiz=0x30000000 ktest.maxusers=32 ktest.longgone=1 "
         "net.inet.tcp.sack.enable=0 vm.exec_map_entries=8 vm.boot_pages=64 "
         "vm.old_contigmalloc=1 ktest.sack=0 ktest.exec_map_entries=8 "
         "ktest.boot_pages=64 ktest.old_contigmalloc=1 "
         "kern.ipc.mbuf_throttle_enable=0 ktest.mbuf_throttle_enable=0 "
         "ktest.long=" + "L" * 300 + " "
         "ktest.select=env_,hints_,sysctl_,eventhandler_,uio_",
         "QEMU_Virtual_CPU_version_2.5+", 4, 0),
        # A replica routing engine: the forwarding state's start-up.
        ("replica", "qemu32", "GenuineIntel", 14, 6, "", kernel, 64,
         "ktest.replica=1 ktest.select=net_rnh_",
         "QEMU_Virtual_CPU_version_2.5+", 4, 0),
        # The sample token provider: "delayedexecd" runs and rebuilds the
        # token lists of chain composites.
        ("tokens", "qemu32", "GenuineIntel", 14, 6, "", kernel, 64,
         "hw.re.token_provider=1 ktest.tokens=1 ktest.select=net_comp_",
         "QEMU_Virtual_CPU_version_2.5+", 4, 0),
        # Replication-client wakeups deferred to the notify thread.
        ("ifstate-async", "qemu32", "GenuineIntel", 14, 6, "", kernel, 64,
         "hw.re.ifs_flags=2 ktest.select=net_ifstate_",
         "QEMU_Virtual_CPU_version_2.5+", 4, 0),
        # The P6 memory-range registers (qemu32 reports none), and the
        # driver switched off by its tunable.
        ("mtrr", "pentium3", "GenuineIntel", 15, 6, "", kernel, 64,
         "ktest.select=memrange_", "Pentium_III/Pentium_III_Xeon/Celeron", 4, 0),
        ("mtrr-off", "pentium3", "GenuineIntel", 15, 6, "", kernel, 64,
         "machdep.disable_mtrrs=1 ktest.mtrr_off=1 ktest.select=memrange_",
         "Pentium_III/Pentium_III_Xeon/Celeron", 4, 0),
        # The RTC started at a known date (the day after February of a
        # leap year); only the clock and interrupt cases run.
        ("rtc", "qemu32", "GenuineIntel", 14, 6, "", kernel, 64,
         "ktest.threads=1 ktest.rtc_epoch=1709296496 ktest.rtc_year=0x24 ktest.rtc_month=0x03 "
         "ktest.rtc_day=0x01 ktest.select=rtc_,clock_,callout_,swi_,intr_,atpic_,uuid_,uptime_",
         "QEMU_Virtual_CPU_version_2.5+", 4, 0),
        # The CardBus bridge model at free slots of bus 0 (cbb_test.cc);
        # the twenty one-second not-a-card passes boot on their own.
        ("cbb", "qemu32", "GenuineIntel", 14, 6, "", kernel, 64,
         "ktest.select=cbb_card_,cbb_voltages_,cbb_bus_,cbb_irq15_,cbb_d2_,"
         "cbb_multifunction_,cbb_16bit_",
         "QEMU_Virtual_CPU_version_2.5+", 4, 0),
        ("cbb-notacard", "qemu32", "GenuineIntel", 14, 6, "", kernel, 64,
         "ktest.select=cbb_not_a_card_", "QEMU_Virtual_CPU_version_2.5+", 4, 0),
        # A 16-bit card in the bridge model's socket (pccard_test.cc); every
        # insertion takes the socket's power-up delays, so three boots.
        ("pccard", "qemu32", "GenuineIntel", 14, 6, "", kernel, 64,
         "ktest.select=pccard_io_card_,pccard_cis_entries_,"
         "pccard_configuration_,pccard_ndc_",
         "QEMU_Virtual_CPU_version_2.5+", 4, 0),
        ("pccard-walks", "qemu32", "GenuineIntel", 14, 6, "", kernel, 64,
         "ktest.select=pccard_two_function_,pccard_cis_walks_,"
         "pccard_reinsertion_",
         "QEMU_Virtual_CPU_version_2.5+", 4, 0),
        ("pccard-detach", "qemu32", "GenuineIntel", 14, 6, "", kernel, 64,
         "ktest.select=pccard_busy_,pccard_slot_quirk_,pccard_product_",
         "QEMU_Virtual_CPU_version_2.5+", 4, 0),
        # The serial function of a 16-bit card, on a 16550 of QEMU's at 0x280.
        ("pccard-sio", "qemu32", "GenuineIntel", 14, 6, "", kernel, 64,
         "ktest.select=pccard_serial_", "QEMU_Virtual_CPU_version_2.5+", 4, 0),
        # QEMU's PCI 16550 at slot 5 (sio_bus_test.cc) and an ISA one at
        # 0x2A0; the hints reserve sio2, give sio3 a 64-byte FIFO and name
        # a fifth port with no bus, whose unit a PCI card must not keep.
        ("sio-pci", "qemu32", "GenuineIntel", 14, 6, "", kernel, 64,
         SIO_PCI_ENV, "QEMU_Virtual_CPU_version_2.5+", 4, 0),
        # CLFLUSH on an Intel part without self-snoop: dropped by default,
        # kept when hw.clflush_disable is 0; 1 drops it even with
        # self-snoop (coreduo has both).
        ("clflush", "qemu32,+clflush", "GenuineIntel", 14, 6, "", kernel, 64,
         "ktest.clflush=0 ktest.select=cpu_identification",
         "QEMU_Virtual_CPU_version_2.5+", 4, 0),
        ("clflush-kept", "qemu32,+clflush", "GenuineIntel", 14, 6, "", kernel, 64,
         "hw.clflush_disable=0 ktest.clflush=1 ktest.select=cpu_identification",
         "QEMU_Virtual_CPU_version_2.5+", 4, 0),
        # The pv-entry sizing at 512 MB with kern.maxproc=400.
        ("pv-512m", "qemu32", "GenuineIntel", 14, 6, "", kernel, 512,
         "kern.maxproc=400 ktest.pv512=1 ktest.select=pmap_pv",
         "QEMU_Virtual_CPU_version_2.5+", 4, 0),
        # A processor whose CPUID hides the FPU: the coprocessor is found
        # by hand, its errors through exception 16.
        ("npx-probe", "486,-fpu", "GenuineIntel", 4, 4, "", kernel, 64,
         "ktest.npx_probe=1 ktest.select=npx_", "i486_DX4", 2, 0),
        ("clflush-off", "coreduo", "GenuineIntel", 7, 6, "", kernel, 64,
         "hw.clflush_disable=1 ktest.clflush=0 ktest.select=cpu_identification",
         "Genuine_Intel(R)_CPU___________T2600__@_2.16GHz", 4, 0),
    ]
    # The APIC on each QEMU machine: hints from the environment, where the
    # APIC hint is 0 (the serial and keyboard hints the selected cases use
    # come along), SMBIOS strings QEMU is given, and on q35 the PCI BIOS
    # switched off.
    for name, mem, extra in APIC_CONFIGS:
        configs.append((name, "qemu32", "GenuineIntel", 14, 6, "-v", kernel, mem,
                        " ".join([APIC_ENV, SMBIOS_ENV, extra]),
                        "QEMU_Virtual_CPU_version_2.5+", 4, 0))
    # PCI on each QEMU machine with two 8255x NICs (slots 3 and 4, whose
    # links no firmware-configured device shares); a link tunable moves the
    # second NIC's link to IRQ 5.
    for name, _ in PCI_QEMU:
        configs.append((name, "qemu32", "GenuineIntel", 14, 6, "", kernel, 64,
                        PCI_ENV, "QEMU_Virtual_CPU_version_2.5+", 4, 0))
    # The ICH SMBus host of q35 and its EEPROMs, interrupt-driven and polled.
    for name, env in SMB_Q35:
        configs.append((name, "qemu32", "GenuineIntel", 14, 6, "", kernel, 64,
                        env + " ktest.smb_q35=1 ktest.select=smb_",
                        "QEMU_Virtual_CPU_version_2.5+", 4, 0))
    # QEMU's PIIX3 UHCI with QEMU's keyboard and tablet: their report
    # descriptors.
    # QEMU's EHCI controllers: q35's ICH9 EHCI with its UHCI companions, a
    # high-speed storage device, a high-speed tablet and a full-speed
    # keyboard; the pc machine's usb-ehci with the storage device alone.
    # The pc machine's again with the "disabled" hint on unit 0.
    for name, hint in (("ehci-q35", ""), ("ehci-pc", ""),
                       ("ehci-hint", "hint.ehci.0.disabled=1 ")):
        configs.append((name, "qemu32", "GenuineIntel", 14, 6, "", kernel, 64,
                        hint + "ktest.ehci=%s ktest.select=ehci_" % name[5:],
                        "QEMU_Virtual_CPU_version_2.5+", 4, 0))
    configs.append(("hid-uhci", "qemu32", "GenuineIntel", 14, 6, "", kernel, 64,
                    "ktest.hid=1 ktest.select=hid_", "QEMU_Virtual_CPU_version_2.5+", 4, 0))
    # QEMU's LSI SAS1068 with one SCSI disk (and the "debug" and "role"
    # hints), and alone (with the "disable" hint); tests/kernel/mpt_test.cc.
    # With a slow and a failing disk: time-outs, recovery and sense data
    # (tests/kernel/mpt_recovery_test.cc).
    for name in MPT_QEMU:
        hints = {"mpt-disk": "hint.mpt.0.debug=6 hint.mpt.0.role=2 ",
                 "mpt-bare": "hint.mpt.0.disable=1 "}.get(name, "")
        configs.append((name, "qemu32", "GenuineIntel", 14, 6, "", kernel, 64,
                        hints + "ktest.mpt=%s ktest.select=%s" %
                        (name[4:], "mptrec_" if name == "mpt-recovery" else "mpt_"),
                        "QEMU_Virtual_CPU_version_2.5+", 4, 0))
    # The ATA chip code on each machine's own controller.
    for name, machine in ATA_QEMU:
        configs.append((name, "qemu32", "GenuineIntel", 14, 6, "", kernel, 64,
                        "ktest.ata=%s ktest.select=ata_" % machine,
                        "QEMU_Virtual_CPU_version_2.5+", 4, 0))
    # QEMU's ISA IDE beside the PIIX3 (whose channels keep units 0 and 1):
    # the ISA front end from hints of the environment.
    configs.append(("ata-isa", "qemu32", "GenuineIntel", 14, 6, "", kernel, 64,
                    ATA_ISA_ENV + " ktest.ata=isa ktest.select=ata_isa_",
                    "QEMU_Virtual_CPU_version_2.5+", 4, 0))
    # The clock, interrupt-thread and callout cases on the other CPU models,
    # each in a configuration of its own as on qemu32.
    rtc = [c for c in configs if c[0] == "rtc"][0]
    for cfg in list(configs):
        if cfg[0] in ("486", "pentium", "athlon"):
            configs.append(("rtc-" + cfg[0],) + cfg[1:5] + ("", kernel, 64, rtc[8]) +
                           cfg[9:])
    # QEMU arguments of particular configurations.
    extra_qemu = {c[0]: ["-rtc", "base=2024-03-01T12:34:56,clock=vm"] + ICOUNT
                  for c in configs if c[0].startswith("rtc")}
    # On guest time that follows the instruction count, as the clock
    # configurations: a 2000 Hz timer loses no interrupt to a loaded host.
    for name, machine in PCI_QEMU:
        extra_qemu[name] = ["-M", machine, "-device", "i82557b,addr=3",
                            "-device", "i82557b,addr=4"]
    for name, _ in SMB_Q35:
        extra_qemu[name] = ["-M", "q35"]
    extra_qemu["ehci-q35"] = ["-M", "q35"] + EHCI_Q35 + ehci_storage(work, "q35") + [
        "-device", "usb-kbd,usb_version=1,bus=ehci.0,port=2",
        "-device", "usb-tablet,usb_version=2,bus=ehci.0,port=3"]
    # Slot 5, as the UHCI configuration: slot 6 shares IRQ 9 with the SCI.
    extra_qemu["ehci-pc"] = (["-device", "usb-ehci,id=ehci,addr=5"] +
                             ehci_storage(work, "pc"))
    extra_qemu["pccard-sio"] = ["-chardev", "null,id=cardsio",
                                "-device", "isa-serial,chardev=cardsio,iobase=0x280,irq=7"]
    extra_qemu["sio-pci"] = ["-chardev", "null,id=pcisio",
                             "-device", "pci-serial,chardev=pcisio,addr=5",
                             "-chardev", "null,id=isasio",
                             "-device", "isa-serial,chardev=isasio,iobase=0x2a0,irq=5"]
    extra_qemu["ehci-hint"] = ["-device", "usb-ehci,id=ehci,addr=5"]
    extra_qemu["hid-uhci"] = ["-device", "piix3-usb-uhci,id=uhci,addr=5",
                              "-device", "usb-kbd,bus=uhci.0", "-device", "usb-tablet,bus=uhci.0"]
    for name, machine in ATA_QEMU:
        extra_qemu[name] = ["-M", machine] + ata_drives(machine, work)
    extra_qemu["ata-isa"] = ["-M", "pc"] + ata_isa_drive(work)
    for name, devices in MPT_QEMU.items():
        extra_qemu[name] = devices(work)
    for name, _, _ in APIC_CONFIGS:
        extra_qemu[name] = (APIC_QEMU[name] + SMBIOS_QEMU +
                            ["-rtc", "base=2024-03-01T12:34:56,clock=vm"] + ICOUNT)
    if args.select:
        configs = [c[:8] + ("ktest.select=" + args.select,) + c[9:]
                   for c in configs if c[0] == "qemu32"]
    failures = 0
    total_pass = total_fail = total_skip = 0
    for (name, cpu, vendor, klass, family, flags, kpath, mem, extra, model,
         cpuclass, f00f) in configs:
        if not wanted(args, name):
            continue
        howto = 0
        for c in flags.lstrip("-"):
            howto |= {"s": RB_SINGLE, "v": RB_VERBOSE, "x": RB_INIT_X}[c]
        kname = kpath if kpath.startswith("/") else "/" + kpath
        append = " ".join(filter(None, [
            flags, "ktest.probe=hello=world", "ktest.howto=%#x" % howto,
            "ktest.kernelname=%s" % kname, "ktest.cpu_vendor=%s" % vendor,
            "ktest.cpu_class=%d" % klass, "ktest.cpu_family=%d" % family,
            "ktest.memsize=%d" % (mem << 20), "ktest.cpu_model=%s" % model,
            "ktest.cpuclass=%d" % cpuclass, "ktest.f00f=%d" % f00f,
            "ktest.tunable=3k", "hint.ktest.0.port=0x2f8",
            "hint.ktest.-1.irq=11", "hint.ktdev.3.at=legacy",
            "hint.ktdev.3.port=0x2e8", "hint.ktdev.3.irq=10",
            "hint.ktdev.3.flags=0x5", extra, mod_env,
            "ktest.icount=%d" % ICOUNT_SHIFT
            if ICOUNT and (name.startswith("rtc") or name in APIC_QEMU) else ""]))
        status, lines = boot(kpath, work, ["-cpu", cpu, "-m", str(mem),
                                           "-initrd", initrd] +
                             extra_qemu.get(name, []),
                             append, args.timeout)
        ok, counted = check_run(name, status, lines, work)
        total_pass += counted[0]
        total_fail += counted[1]
        total_skip += counted[2]
        failures += not ok
        failures += not check_apic_lines(name, lines)
        failures += not check_uuids(name, lines,
                                    RTC_BASE if name.startswith("rtc") else None)
        for ata_name, machine in ATA_QEMU:
            if name == ata_name:
                failures += not ata_check_images(name, machine, work)
        if name == "ata-isa":
            failures += not ata_check_images(name, "isa", work)

    # An NMI from QEMU's monitor while a case waits for it: the decoder's
    # line for a clean port 0x61 and no EISA, and the trap path going to
    # the debugger (answered "c") and on.
    if wanted(args, "nmi"):
        sock = os.path.join(work, "nmi.monitor")
        if os.path.exists(sock):
            os.unlink(sock)

        def send_nmi(text, _proc):
            if "ktest: send an NMI" not in text:
                return
            with socket.socket(socket.AF_UNIX) as m:
                m.connect(sock)
                m.sendall(b"nmi\n")
                time.sleep(0.5)

        status, lines = boot(kernel, work, ["-m", "64", "-monitor",
                                            "unix:%s,server=on,wait=off" % sock],
                             "-v ktest.nmi=1 ktest.select=isa_nmi_from_monitor",
                             args.timeout, on_line=send_nmi)
        ok, counted = check_run("nmi", status, lines, work)
        total_pass += counted[0]
        total_fail += counted[1]
        total_skip += counted[2]
        want = ["NMI ... going to debugger", "ok isa_nmi_from_monitor"]
        decoded = [l for l in lines if l.startswith("NMI ISA ") and l.endswith(", EISA ff")]
        missing = [w for w in want if not any(w in l for l in lines)]
        if not ok or not decoded or missing:
            failures += 1
            print("nmi: FAILED (decoder line %s, missing %s)" % (bool(decoded), missing))
        else:
            print("nmi: ok (%s)" % decoded[0])

    # Memory clearing before a zeroizing reboot, read back with pmemsave.
    if wanted(args, "scrub"):
        failures += not scrub_check.check(boot, monitor_say, kernel, work, args.timeout)

    # Keys typed through QEMU's monitor into the AT keyboard while a case
    # collects what the keyboard layer makes of them.
    if wanted(args, "kbd"):
        sock = os.path.join(work, "kbd.monitor")
        if os.path.exists(sock):
            os.unlink(sock)
        keys = ["a", "shift-a", "caps_lock", "a", "caps_lock", "ctrl-c", "alt-x",
                "f1", "pause", "alt-kp_6-kp_5", "alt-kp_3-kp_0-kp_0", "ret"]

        def send_keys(text, _proc):
            if "ktest: type the keys" in text:
                monitor_say(sock, ["sendkey %s" % k for k in keys], 0.4)

        status, lines = boot(kernel, work, ["-m", "64", "-monitor",
                                            "unix:%s,server=on,wait=off" % sock],
                             "ktest.kbd=1 ktest.select=atkbd_keys_from_monitor",
                             args.timeout, on_line=send_keys)
        ok, counted = check_run("kbd", status, lines, work)
        total_pass += counted[0]
        total_fail += counted[1]
        total_skip += counted[2]
        if not ok or not any("ok atkbd_keys_from_monitor" in l for l in lines):
            failures += 1
            print("kbd: FAILED")
            print("\n".join("  | " + l for l in lines[-30:]))
        else:
            print("kbd: ok")

    # QEMU's UHCI on each machine with QEMU's USB devices: transfers of
    # every kind, detach and attach, suspend and resume; the keyboard's
    # key is typed at the monitor when its case asks.
    for name, machine, controller in UHCI_QEMU:
        if not wanted(args, name):
            continue
        ok, counted = check_uhci(kernel, work, args, name, machine, controller)
        total_pass += counted[0]
        total_fail += counted[1]
        total_skip += counted[2]
        failures += not ok

    # USB mass storage through CAM on QEMU's usb-storage behind EHCI and
    # behind UHCI; the storage unplugged at the monitor when its case asks;
    # the written blocks looked for in the image after QEMU exits.
    for name, controller, bus in UMASS_QEMU:
        if not wanted(args, name):
            continue
        ok, counted = check_umass(kernel, work, args, name, controller, bus)
        total_pass += counted[0]
        total_fail += counted[1]
        total_skip += counted[2]
        failures += not ok

    # QEMU's standard VGA driven through its modes; the screens the cases
    # ask for are taken with the monitor's screendump and checked here.
    if wanted(args, "vga"):
        sock = os.path.join(work, "vga.monitor")
        if os.path.exists(sock):
            os.unlink(sock)
        dumps = {}

        def dump(text, _proc):
            k = re.search(r"ktest: sendkey (\S+)", text)
            if k:
                monitor_say(sock, ["sendkey %s" % k.group(1)], 0)
                return
            m = re.search(r"ktest: screendump (\S+)", text)
            if not m:
                return
            path = os.path.join(work, m.group(1) + ".ppm")
            if os.path.exists(path):
                os.unlink(path)
            monitor_say(sock, ["screendump %s" % path], 0)
            for _ in range(100):
                if os.path.exists(path) and os.path.getsize(path) > 0:
                    break
                time.sleep(0.05)
            dumps[m.group(1)] = path

        # The one debugger stop of this boot is answered on the VGA
        # console's keyboard (vga_sc_ddb_typed_on_the_keyboard), any later
        # prompt on the serial line.
        status, lines = boot(kernel, work, ["-m", "64", "-vga", "std", "-monitor",
                                            "unix:%s,server=on,wait=off" % sock],
                             "ktest.vga=1 ktest.select=vga_",
                             args.timeout, on_line=dump,
                             ddb=[KeyboardLine(sock, DDB_KEYBOARD_LINE, DDB_KEYBOARD_TEXT), "c"])
        ok, counted = check_run("vga", status, lines, work)
        total_pass += counted[0]
        total_fail += counted[1]
        total_skip += counted[2]
        problems = check_vga_dumps(dumps)
        if not ok or problems:
            failures += 1
            print("vga: FAILED %s" % problems)
            print("\n".join("  | " + l for l in lines[-30:]))
        else:
            print("vga: ok")

    # Option ROMs on QEMU's standard VGA: the ROMs "orm" lists against the
    # upper memory area saved through the monitor in the same run; ISA PnP
    # tries all eight read ports (verbose boot) and finds no card.
    if wanted(args, "orm"):
        sock = os.path.join(work, "orm.monitor")
        image = os.path.join(work, "orm-umb.bin")
        for p in (sock, image):
            if os.path.exists(p):
                os.unlink(p)
        # An 8 KB option ROM (size byte 0x10) whose entry returns at once.
        rom = bytearray(0x2000)
        rom[0:4] = b"\x55\xaa\x10\xcb"
        rom[-1] = (-sum(rom)) & 0xFF
        rom_path = os.path.join(work, "orm-test.rom")
        with open(rom_path, "wb") as f:
            f.write(rom)

        def save(text, _proc):
            if "ktest: orm dump" in text:
                monitor_say(sock, ['pmemsave 0xa0000 0x60000 "%s"' % image], 0.2)
                for _ in range(100):
                    if os.path.exists(image) and os.path.getsize(image) == 0x60000:
                        break
                    time.sleep(0.05)

        status, lines = boot(kernel, work, ["-m", "64", "-vga", "std",
                                            "-option-rom", rom_path, "-monitor",
                                            "unix:%s,server=on,wait=off" % sock],
                             "-v ktest.orm=1 ktest.select=orm_", args.timeout,
                             on_line=save)
        ok, counted = check_run("orm", status, lines, work)
        total_pass += counted[0]
        total_fail += counted[1]
        total_skip += counted[2]
        problems = check_orm(lines, image)
        if not ok or problems:
            failures += 1
            print("orm: FAILED %s" % problems)
            print("\n".join("  | " + l for l in lines[-30:]))
        else:
            print("orm: ok")

    # Modules past what the bootstrap page tables map, or ending in their
    # last 4 MB, where pmap_bootstrap's windows go: refused, not run.
    if wanted(args, "nofit"):
        end = (kernel_phys_end(kernel) + 4095) // 4096 * 4096
        for what, size in (("past the tables", 121 << 20),
                           ("no room for the windows", (114 << 20) - end)):
            big = os.path.join(work, "big.bin")
            with open(big, "wb") as f:
                f.truncate(size)
            msg = "do not fit in the bootstrap page tables"
            status, lines = boot(kernel, work, ["-m", "256", "-initrd", big], "",
                                 args.timeout, stop_on=msg)
            os.unlink(big)
            if any(msg in l for l in lines) and not any(SUMMARY.match(l) for l in lines):
                print("nofit: %s: refused as expected" % what)
            else:
                print("nofit: %s: FAILED (no refusal)" % what)
                print("\n".join("  | " + l for l in lines[-20:]))
                failures += 1

    # The kernel linker: modules preloaded and laid out by the boot shim,
    # copies of them to load from memory, malformed images and hints files.
    if args.kmod and wanted(args, "kld"):
        ok, counted = check_kld(kernel, work, args)
        total_pass += counted[0]
        total_fail += counted[1]
        total_skip += counted[2]
        failures += not ok

    # The PCI bus on both QEMU machines against QEMU's own view (QMP).
    for machine in ("pc", "q35"):
        if wanted(args, "pcibus-" + machine):
            import pcibus_qmp
            ok, counted = pcibus_qmp.check_pci(machine, kernel, work, args, boot,
                                            check_run)
            total_pass += counted[0]
            total_fail += counted[1]
            total_skip += counted[2]
            failures += not ok

    # The memory disk: an sfdisk-partitioned image preloaded as md0.
    if wanted(args, "md"):
        ok, counted = check_md(kernel, work, args)
        total_pass += counted[0]
        total_fail += counted[1]
        total_skip += counted[2]
        failures += not ok

    # cd9660: a Rock Ridge image made by xorriso, preloaded as md0.
    if wanted(args, "cd9660"):
        ok, counted = check_cd9660(kernel, work, args)
        total_pass += counted[0]
        total_fail += counted[1]
        total_skip += counted[2]
        failures += not ok

    # Swap on a preloaded memory disk.
    if wanted(args, "swap"):
        ok, counted = check_swap(kernel, work, args)
        total_pass += counted[0]
        total_fail += counted[1]
        total_skip += counted[2]
        failures += not ok

    # The page daemon and process swapping on 40 MB with a swap image.
    if wanted(args, "pageout"):
        ok, counted = check_pageout(kernel, work, args)
        total_pass += counted[0]
        total_fail += counted[1]
        total_skip += counted[2]
        failures += not ok

    # The root mount: the candidate order, the operator's prompt over the
    # serial console, and the root from a CD image in a memory disk.
    if (not args.only or args.only.startswith("mountroot")) and shard_takes(args):
        ok, counted = check_mountroot(kernel, work, args)
        total_pass += counted[0]
        total_fail += counted[1]
        total_skip += counted[2]
        failures += not ok

    # Boot parameters, memory sizes and modules out of range.
    failures += check_bad_boots(kernel, work, args)

    # Kernel-mode traps: each boots the test kernel with one trap case
    # selected and expects the fatal-trap report and the panic.
    for name, lines in TRAP_CASES:
        cfg = "trap-" + name
        if not wanted(args, cfg):
            continue
        # The report itself, without a stop in the debugger.
        append = "ktest.select=trap_fatal ktest.trap=%s debug.debugger_on_panic=0" % name
        status, out = boot(kernel, work, ["-m", "64"], append, args.timeout)
        with open(os.path.join(work, cfg + ".console"), "w") as f:
            f.write("\n".join(out) + "\n")
        missing = [l for l in lines if not any(l in o for o in out)]
        if missing or any(SUMMARY.match(o) for o in out):
            print("%s: FAILED (missing %r)" % (cfg, missing))
            print("\n".join("  | " + o for o in out[-40:]))
            failures += 1
        else:
            print("%s: reported as expected" % cfg)

    # debug.kdb.trap and debug.kdb.trap_code: a page fault by data access
    # and one by instruction fetch, both fatal.
    for name, node, lines, replies in KDB_TRAP_CASES:
        cfg = "kdb-" + name
        if not wanted(args, cfg):
            continue
        append = "ktest.select=kdb_trapnodes ktest.kdbtrap=%s" % node
        status, out = boot(kernel, work, ["-m", "64"], append, args.timeout,
                           ddb=replies)
        with open(os.path.join(work, cfg + ".console"), "w") as f:
            f.write("\n".join(out) + "\n")
        missing = in_order(out, lines)
        if missing or any(SUMMARY.match(o) for o in out):
            print("%s: FAILED (missing %r)" % (cfg, missing))
            print("\n".join("  | " + o for o in out[-40:]))
            failures += 1
        else:
            print("%s: reported as expected" % cfg)

    # The machine's end: a shutdown with a dump device in memory, and a
    # panic with its backtrace; both end QEMU through the reset.
    if wanted(args, "shutdown"):
        failures += not check_shutdown(kernel, work, args.timeout)
    if wanted(args, "panic"):
        failures += not check_panic(kernel, work, args.timeout)
    if wanted(args, "panic-sync"):
        failures += not check_panic(kernel, work, args.timeout, sync=True)
    if wanted(args, "halt"):
        failures += not check_halt(kernel, work, args.timeout)
    if wanted(args, "syncer-shutdown"):
        failures += not check_syncer_shutdown(kernel, work, args.timeout)
    if wanted(args, "shutdown-busy"):
        failures += not check_shutdown_busy(kernel, work, args.timeout)
    if wanted(args, "bootinfo-version"):
        failures += not check_bootinfo_version(kernel, work, args.timeout)
    if wanted(args, "bootinfo-fifth-word"):
        failures += not check_bootinfo_fifth_word(kernel, work, args.timeout)
    if wanted(args, "bootinfo-old-blocks"):
        failures += not check_bootinfo_old_blocks(kernel, work, args.timeout)
    if wanted(args, "bootinfo-no-size"):
        failures += not check_bootinfo_no_size(kernel, work, args.timeout)
    if wanted(args, "reboot-killall"):
        failures += not check_reboot_killall(kernel, work, args.timeout)
    if wanted(args, "init"):
        failures += not check_first_user_process(work, args)
    # The serial ports: their attach lines, and breaks on the console.
    if wanted(args, "sio-break"):
        failures += not check_sio_breaks(kernel, work, args.timeout)

    print("kernel: %d passed, %d failed, %d skipped" %
          (total_pass, total_fail, total_skip))
    return 1 if failures or total_fail else 0


# The APIC boots: name, -m in MB, extra words. Both read the SMBIOS
# memory size back (64 and 96 MB); q35 also refuses the PCI BIOS.
APIC_CONFIGS = [
    ("apic-pc", 64, ""),
    ("apic-q35", 96, "machdep.bios.pci=disable ktest.nopcibios=1"),
]
# The SMBus boots on q35: name and extra environment.
SMB_Q35 = [("smb-q35", ""), ("smb-q35-poll", "ktest.ichsmb_polled=1")]
# The ATA boots: name and machine. On pc a master and a slave disk on
# the first channel and a master disk and a CD drive on the second; on q35
# a disk on AHCI port 0, a CD drive without a medium on port 1, port 2
# left empty. Every disk image carries the sector pattern of
# tests/kernel/ata_test.cc; the first has an MBR made by sfdisk; after
# the boot the images must hold what the kernel wrote.
ATA_QEMU = [("ata-pc", "pc"), ("ata-q35", "q35")]
ATA_IMAGE_BYTES = 8 << 20
ATA_WRITE_LBA = 4096      # the kernel's pattern from here on
ATA_WRITE_SECTORS = 512


# Byte tables adding N modulo 256: a pattern row plus a per-sector offset
# in one bytes.translate, where a generator per byte cost seconds of each
# run's start.
ADD_BYTE = [bytes((x + n) & 0xFF for x in range(256)) for n in range(256)]
ATA_ROW = (bytes((i * 31) & 0xFF for i in range(512)),
           bytes((i * 5 + 0x5A) & 0xFF for i in range(512)))


def ata_sector(lba, seed):
    """One 512-byte sector of the test pattern (seed 0: host-made, 1:
    kernel-written)."""
    if seed == 0:
        return ATA_ROW[0].translate(ADD_BYTE[(lba + (lba >> 8)) & 0xFF])
    return ATA_ROW[1].translate(ADD_BYTE[(lba * 3) & 0xFF])


def ata_image(path, with_mbr):
    with open(path, "wb") as f:
        for lba in range(ATA_IMAGE_BYTES // 512):
            f.write(ata_sector(lba, 0))
    if with_mbr:
        subprocess.run(["sfdisk", "-q", "--no-reread", "--no-tell-kernel", path],
                       input=b"label: dos\nstart=2048, size=8192, type=a5\n",
                       check=True, stdout=subprocess.DEVNULL)


def ata_images(machine, work):
    names = ["ata0.img", "ata1.img", "ata2.img"] if machine == "pc" else ["ata0.img"]
    paths = [os.path.join(work, "%s-%s" % (machine, n)) for n in names]
    for i, p in enumerate(paths):
        ata_image(p, i == 0)
    return paths


# q35's ICH9 EHCI and its three UHCI companions, all in slot 0x1d.
EHCI_Q35 = ["-device", "ich9-usb-ehci1,id=ehci,addr=1d.7,multifunction=on",
            "-device", "ich9-usb-uhci1,masterbus=ehci.0,firstport=0,addr=1d.0,multifunction=on",
            "-device", "ich9-usb-uhci2,masterbus=ehci.0,firstport=2,addr=1d.1,multifunction=on",
            "-device", "ich9-usb-uhci3,masterbus=ehci.0,firstport=4,addr=1d.2,multifunction=on"]


def mpt_disk(work):
    """QEMU's mptsas1068 in slot 3 with a 1 MiB SCSI disk on its bus. (In
    slot 5 of the pc machine its interrupt never arrives: the BIOS gives
    the function IRQ 10 where the $PIR link says 9.)"""
    os.makedirs(work, exist_ok=True)
    path = os.path.join(work, "mpt-disk.img")
    with open(path, "wb") as f:
        f.write(bytes(1 << 20))
    return ["-device", "mptsas1068,id=mpt,addr=3",
            "-drive", "if=none,id=mptd,format=raw,file=%s" % path,
            "-device", "scsi-hd,drive=mptd,bus=mpt.0,scsi-id=0"]


def mpt_recovery(work):
    """Target 0 a null-co drive answering each request after 6 seconds,
    target 1 a 1 MiB image behind blkdebug failing reads of sector 1000,
    target 2 a null-co drive answering after 0.6 seconds."""
    os.makedirs(work, exist_ok=True)
    path = os.path.join(work, "mpt-bad.img")
    with open(path, "wb") as f:
        f.write(bytes(1 << 20))
    cfg = os.path.join(work, "mpt-blkdebug.cfg")
    with open(cfg, "w") as f:
        f.write('[inject-error]\nevent = "read_aio"\nerrno = "5"\nsector = "1000"\n'
                'once = "off"\n')
    return ["-device", "mptsas1068,id=mpt,addr=3",
            "-blockdev", "driver=null-co,node-name=slow,size=1048576,"
            "latency-ns=6000000000,read-zeroes=on",
            "-device", "scsi-hd,drive=slow,bus=mpt.0,scsi-id=0",
            "-blockdev", "driver=null-co,node-name=late,size=1048576,"
            "latency-ns=600000000,read-zeroes=on",
            "-device", "scsi-hd,drive=late,bus=mpt.0,scsi-id=2",
            "-drive", "if=none,id=bad,format=raw,file=blkdebug:%s:%s" % (cfg, path),
            "-device", "scsi-hd,drive=bad,bus=mpt.0,scsi-id=1"]


MPT_QEMU = {"mpt-disk": mpt_disk,
            "mpt-bare": lambda work: ["-device", "mptsas1068,id=mpt,addr=3"],
            "mpt-recovery": mpt_recovery}


def ehci_storage(work, machine):
    """A 1 MiB raw image whose blocks hold the kernel test's pattern, on a
    usb-storage device on the EHCI's port 1."""
    os.makedirs(work, exist_ok=True)
    path = os.path.join(work, "ehci-%s.img" % machine)
    with open(path, "wb") as f:
        row = bytes((j * 13 + (j >> 8)) & 0xFF for j in range(512))
        f.write(b"".join(row.translate(ADD_BYTE[(i * 7) & 0xFF]) for i in range(2048)))
    return ["-drive", "if=none,id=stick,format=raw,file=%s" % path,
            "-device", "usb-storage,bus=ehci.0,port=1,drive=stick"]


def ata_drives(machine, work):
    imgs = ata_images(machine, work)
    drive = "if=none,id=atad%d,format=raw,file=%s"
    if machine != "q35":
        return ["-drive", drive % (0, imgs[0]), "-device", "ide-hd,drive=atad0,bus=ide.0,unit=0",
                "-drive", drive % (1, imgs[1]), "-device", "ide-hd,drive=atad1,bus=ide.0,unit=1",
                "-drive", drive % (2, imgs[2]), "-device", "ide-hd,drive=atad2,bus=ide.1,unit=0",
                "-device", "ide-cd,bus=ide.1,unit=1"]
    return ["-drive", drive % (0, imgs[0]), "-device", "ide-hd,drive=atad0,bus=ide.0",
            "-device", "ide-cd,bus=ide.1"]


# An ISA IDE controller at the third legacy address, IRQ 5 (no PCI
# function's link uses it), its master a disk with the pattern; the hints
# say where it is, with those of the console and keyboard.
ATA_ISA_ENV = " ".join([
    "ktest.hints=env", "hint.sio.0.at=isa", "hint.sio.0.port=0x3F8", "hint.sio.0.flags=0x90",
    "hint.sio.0.irq=4", "hint.atkbdc.0.at=isa", "hint.atkbdc.0.port=0x060",
    "hint.atkbd.0.at=atkbdc", "hint.atkbd.0.irq=1", "hint.ata.2.at=isa",
    "hint.ata.2.port=0x1E8", "hint.ata.2.irq=5"])


def ata_isa_drive(work):
    os.makedirs(work, exist_ok=True)
    path = os.path.join(work, "isa-ata0.img")
    ata_image(path, False)
    return ["-device", "isa-ide,id=isaide,iobase=0x1e8,iobase2=0x3ee,irq=5",
            "-drive", "if=none,id=isad,format=raw,file=%s" % path,
            "-device", "ide-hd,drive=isad,bus=isaide.0,unit=0"]


def ata_check_images(name, machine, work):
    """The sectors the kernel wrote, read from the image files."""
    ok = True
    written = {"pc": ["ata0.img", "ata2.img"], "isa": ["ata0.img"]}.get(machine, ["ata0.img"])
    for n in written:
        path = os.path.join(work, "%s-%s" % (machine, n))
        with open(path, "rb") as f:
            f.seek(ATA_WRITE_LBA * 512)
            data = f.read(ATA_WRITE_SECTORS * 512)
        want = b"".join(ata_sector(ATA_WRITE_LBA + i, 1) for i in range(ATA_WRITE_SECTORS))
        if data != want:
            print("%s: FAILED (%s does not hold the kernel's pattern)" % (name, n))
            ok = False
    return ok


# The PCI boots: name and machine; the NIC in slot 4 is on link 0x63.
PCI_QEMU = [("pci-pc", "pc"), ("pci-q35", "q35")]
PCI_ENV = ("hw.pci.link.0x63.irq=5 ktest.pir_link=0x63 ktest.pir_irq=5 "
           "ktest.select=pci_,pir_")
# A bridge with a function behind it, for the MP-table bridge driver.
APIC_BRIDGE = ["-device", "pci-bridge,chassis_nr=1,id=br1,addr=6",
               "-device", "edu,bus=br1,addr=1"]
APIC_QEMU = {
    "apic-pc": ["-M", "pc,smbios-entry-point-type=32", "-device", "i82557b,addr=3",
                "-device", "i82557b,addr=4"] + APIC_BRIDGE,
    "apic-q35": ["-M", "q35,smbios-entry-point-type=32", "-device", "i82557b,addr=3",
                 "-device", "i82557b,addr=4"] + APIC_BRIDGE,
}
APIC_ENV = " ".join([
    "ktest.hints=env", "hint.apic.0.disabled=0",
    "hint.sio.0.at=isa", "hint.sio.0.port=0x3F8", "hint.sio.0.flags=0x90",
    "hint.sio.0.irq=4", "hint.sio.1.at=isa", "hint.sio.1.port=0x2F8",
    "hint.sio.1.irq=3", "hint.atkbdc.0.at=isa", "hint.atkbdc.0.port=0x060",
    "hint.atkbd.0.at=atkbdc", "hint.atkbd.0.irq=1", "ktest.threads=1",
    "ktest.select=apic_,bios_,smbios_,clock_,callout_,swi_,intr_,"
    "sio_ports,sio_console,sio_conspeed,sio_param,pci_mptable_"])
SIO_PCI_ENV = " ".join([
    "ktest.hints=env", "hint.sio.0.at=isa", "hint.sio.0.port=0x3F8",
    "hint.sio.0.flags=0x90", "hint.sio.0.irq=4", "hint.sio.1.at=isa",
    "hint.sio.1.port=0x2F8", "hint.sio.1.irq=3", "hint.sio.2.at=isa",
    "hint.sio.2.port=0x3E8", "hint.sio.2.irq=5", "hint.sio.2.flags=0x40",
    "hint.sio.3.at=isa", "hint.sio.3.port=0x2A0", "hint.sio.3.irq=5",
    "hint.sio.3.flags=0x40000000", "hint.sio.4.port=0x280",
    "hint.atkbdc.0.at=isa", "hint.atkbdc.0.port=0x060", "hint.atkbd.0.at=atkbdc",
    "hint.atkbd.0.irq=1", "ktest.select=sio_pci_,sio_probe_,sc_cons_"])
# What QEMU is told to put in the SMBIOS tables, and what each accessor
# must give back ("_" stands for a blank in the expected words).
SMBIOS_FIELDS = [
    ("type=0", "version", "KV1.2", "bios_version"),
    ("type=0", "date", "01/02/2026", "bios_date"),
    ("type=1", "manufacturer", "Kestova-RE", "sys_manuf"),
    ("type=1", "product", "RE-K1", "sys_product"),
    ("type=1", "serial", "SN123", "sys_serial"),
    ("type=2", "manufacturer", "BoardCo", "bb_manuf"),
    ("type=2", "serial", "BB77", "bb_serial"),
    ("type=2", "location", "Slot-A", "bb_location"),
]
SMBIOS_QEMU = []
for _t in ("type=0", "type=1", "type=2"):
    SMBIOS_QEMU += ["-smbios", ",".join([_t] + ["%s=%s" % (f, v) for t, f, v, _ in
                                                SMBIOS_FIELDS if t == _t])]
SMBIOS_QEMU += ["-smbios", "type=11,value=OEM-one,value=OEM-two"]
SMBIOS_ENV = " ".join(["ktest.smbios=1", "ktest.smbios_oem1=OEM-one",
                       "ktest.smbios_oem2=OEM-two"] +
                      ["ktest.smbios_%s=%s" % (k, v) for _, _, v, k in SMBIOS_FIELDS])
APIC_LINES = [re.compile(r) for r in (
    r"^APIC: Using the MPTable enumerator\.$",
    r"^ioapic0 <Version \d+\.\d+> irqs 0-23 on motherboard$",
    r"^lapic: Divisor \d+, Frequency \d+ hz$",
    r"^vec 0x30 -> IRQ \d+$",
    r"^vec 0xef -> lapic timer$",
    r"^lapic ID = 0$",
    r"^SVR      = ff \(enabled\)$",
    r"^In-service Interrupts:$",
    r"^cpu0 ktest:$",
    r"^  timer: 0x000200ef therm: 0x[0-9a-f]{8} err: 0x[0-9a-f]{8} pcm: 0x[0-9a-f]{8}$",
)]


# The UHCI boots of tests/kernel/uhci_test.cc and uhci_xfer_test.cc. Slot
# 5 on pc: with -nodefaults slot 2 would share PIRQA with the PM
# function's SCI.
UHCI_QEMU = [("uhci-pc", "pc", "piix3-usb-uhci,id=uhci,addr=5"),
             ("uhci-q35", "q35", "ich9-usb-uhci1,id=uhci")]
UHCI_IMAGE_BLOCKS = 128


def uhci_image_block(b):
    """Block b of the usb-storage's image (the kernel's image_byte)."""
    return bytes((b * 13 + i * 7 + (b >> 3)) & 0xFF for i in range(512))


def uhci_devices(work, name):
    img = os.path.join(work, name + "-usb.img")
    with open(img, "wb") as f:
        for b in range(UHCI_IMAGE_BLOCKS):
            f.write(uhci_image_block(b))
    return ["-device", "usb-hub,bus=uhci.0,port=1",
            "-drive", "if=none,id=usbdisk,format=raw,file=%s" % img,
            "-device", "usb-storage,bus=uhci.0,port=1.1,drive=usbdisk",
            "-chardev", "null,id=usbser",
            "-device", "usb-serial,bus=uhci.0,port=1.2,chardev=usbser,always-plugged=on",
            "-audiodev", "none,id=usbsnd",
            "-device", "usb-audio,bus=uhci.0,port=1.3,audiodev=usbsnd,pcap=%s" % os.path.join(work, name + "-audio.pcap"),
            "-device", "usb-kbd,bus=uhci.0,port=2"]


def check_uhci(kernel, work, args, name, machine, controller):
    sock = os.path.join(work, name + ".monitor")
    if os.path.exists(sock):
        os.unlink(sock)

    def press(text, _proc):
        if "ktest: press a on the USB keyboard" in text:
            monitor_say(sock, ["sendkey a"], 0.2)

    qemu = (["-M", machine, "-m", "64", "-device", controller] + uhci_devices(work, name) +
            ["-monitor", "unix:%s,server=on,wait=off" % sock])
    status, lines = boot(kernel, work, qemu,
                         "ktest.uhci=1 ktest.uhci_devs=1 ktest.select=uhci_",
                         max(args.timeout, 240), on_line=press)
    ok, counted = check_run(name, status, lines, work)
    # Every case of the two files ran; none skipped for want of devices.
    if ok and counted[2]:
        ok = False
        print("%s: FAILED (cases skipped)" % name)
    problem = uhci_audio_frames(os.path.join(work, name + "-audio.pcap"))
    if ok and problem:
        ok = False
        print("%s: FAILED (audio capture: %s)" % (name, problem))
    return ok, counted


# The umass boots of tests/kernel/umass_test.cc: name, controller, bus.
UMASS_QEMU = [("umass-ehci", "usb-ehci,id=usbhc,addr=5", "usbhc.0"),
              ("umass-uhci", "piix3-usb-uhci,id=usbhc,addr=5", "usbhc.0")]
UMASS_BLOCKS = 2048
UMASS_WRITE_LBA, UMASS_WRITE_BLOCKS = 1000, 8


def umass_image_block(b):
    """Block b of the image (the kernel case's image_byte)."""
    return bytes((b * 29 + j * 7 + (b >> 5)) & 0xFF for j in range(512))


def umass_written_block(b):
    """Block b as the kernel case writes it (written_byte)."""
    return bytes((b * 3 + j * 11 + 0x5a) & 0xFF for j in range(512))


def check_umass(kernel, work, args, name, controller, bus):
    os.makedirs(work, exist_ok=True)
    img = os.path.join(work, name + ".img")
    with open(img, "wb") as f:
        for b in range(UMASS_BLOCKS):
            f.write(umass_image_block(b))
    sock = os.path.join(work, name + ".monitor")
    if os.path.exists(sock):
        os.unlink(sock)
    unplugged = []

    def unplug(text, _proc):
        if "ktest: unplug the usb storage" in text and not unplugged:
            unplugged.append(True)
            monitor_say(sock, ["device_del stick"], 0.2)

    qemu = ["-m", "64", "-device", controller,
            "-drive", "if=none,id=stickdrv,format=raw,file=%s" % img,
            "-device", "usb-storage,id=stick,bus=%s,drive=stickdrv" % bus,
            "-monitor", "unix:%s,server=on,wait=off" % sock]
    status, lines = boot(kernel, work, qemu,
                         "ktest.umass=%s ktest.umass_blocks=%d ktest.select=umass_"
                         % (name[6:], UMASS_BLOCKS), max(args.timeout, 240), on_line=unplug)
    ok, counted = check_run(name, status, lines, work)
    if ok and counted[2]:
        ok = False
        print("%s: FAILED (cases skipped)" % name)
    with open(img, "rb") as f:
        data = f.read()
    bad = [b for b in range(UMASS_BLOCKS)
           if data[b * 512:(b + 1) * 512] != (
               umass_written_block(b) if UMASS_WRITE_LBA <= b < UMASS_WRITE_LBA + UMASS_WRITE_BLOCKS
               else umass_image_block(b))]
    if ok and bad:
        ok = False
        print("%s: FAILED (image blocks %s not as written)" % (name, bad[:8]))
    return ok, counted


UHCI_AUDIO_ROUNDS, UHCI_AUDIO_FRAMES = 4, 12


def uhci_audio_frames(path):
    """What is wrong with the isochronous OUT frames in the usb-audio's
    capture (usbmon records after a pcap header), None when each round's
    frames came in order, each as long as it says, with its pattern."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        return str(e)
    frames, off = [], 24
    while off + 16 <= len(data):
        incl = struct.unpack_from("<I", data, off + 8)[0]
        rec = data[off + 16:off + 16 + incl]
        off += 16 + incl
        kind, xtype, ep = rec[8], rec[9], rec[10]
        length = struct.unpack_from("<I", rec, 36)[0]
        if kind == ord("S") and xtype == 0 and ep == 0x01:
            frames.append(rec[64:64 + length])
    want = [(r, i) for r in range(UHCI_AUDIO_ROUNDS) for i in range(UHCI_AUDIO_FRAMES)]
    if len(frames) != len(want):
        return "%d frames, not %d" % (len(frames), len(want))
    for (r, i), f in zip(want, frames):
        if len(f) < 5 or f[0] != 0xA5 or (f[1], f[2]) != (r, i):
            return "frame %d of round %d is %s" % (i, r, f[:5].hex())
        if f[3] | f[4] << 8 != len(f):
            return "frame %d of round %d: %d bytes, says %d" % (i, r, len(f), f[3] | f[4] << 8)
        if f[5:] != bytes((r * 7 + i * 11 + j) & 0xFF for j in range(5, len(f))):
            return "frame %d of round %d: pattern" % (i, r)
    return None


def monitor_say(sock, commands, gap):
    """Types commands at QEMU's monitor socket, gap seconds apart."""
    with socket.socket(socket.AF_UNIX) as m:
        m.connect(sock)
        for c in commands:
            m.sendall(c.encode() + b"\n")
            time.sleep(gap)
        time.sleep(0.5)


def read_ppm(path):
    """(width, height, pixel list of (r, g, b)) of a binary PPM."""
    with open(path, "rb") as f:
        data = f.read()
    parts, pos = [], 0
    while len(parts) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        parts.append(data[pos:end])
        pos = end
    pos += 1
    w, h = int(parts[1]), int(parts[2])
    px = data[pos:pos + 3 * w * h]
    return w, h, [tuple(px[i:i + 3]) for i in range(0, len(px), 3)]


def check_orm(lines, image):
    """The kernel's ROM list against the saved upper memory area scanned
    here (2 KB steps, 0x55 0xaa and a size byte with its low two bits
    clear), and the eight PnP read ports tried."""
    problems = []
    listed = set()
    for l in lines:
        m = re.search(r"ktest: orm rom (0x[0-9a-f]+) (0x[0-9a-f]+)", l)
        if m:
            listed.add((int(m.group(1), 16), int(m.group(2), 16)))
    if not os.path.exists(image) or os.path.getsize(image) != 0x60000:
        return ["no memory image"]
    data = open(image, "rb").read()
    found, at = set(), 0
    while at < len(data):
        size = data[at + 2] * 512 if at + 2 < len(data) else 0
        if data[at] == 0x55 and data[at + 1] == 0xAA and size and data[at + 2] & 3 == 0:
            found.add((0xA0000 + at, size))
            at += (size + 0x7FF) & ~0x7FF
        else:
            at += 0x800
    # The VGA window (0xa0000-0xbffff) belongs to the VGA driver.
    found = {r for r in found if r[0] >= 0xC0000}
    if listed != found:
        problems.append("ROMs listed %s, in memory %s" % (sorted(listed), sorted(found)))
    for port in range(0x203, 0x3C4, 0x40):
        if not any("pnp_identify: Trying Read_Port at %x" % port in l for l in lines):
            problems.append("read port %x not tried" % port)
    if not any("PNP Identify complete" in l for l in lines):
        problems.append("no PNP Identify complete")
    return problems


def check_vga_dumps(dumps):
    """What is wrong with the VGA boot's screens (empty when all is well)."""
    problems = []
    try:
        w, h, px = read_ppm(dumps["vga-graphics"])
        left, right = px[(h // 2) * w + w // 4], px[(h // 2) * w + 3 * w // 4]
        red = left[0] > 200 and left[1] < 50 and left[2] < 50
        green = right[1] > 200 and right[0] < 50 and right[2] < 50
        # QEMU shows the 320x200 mode doubled.
        if (w, h) not in ((320, 200), (640, 400)) or not red or not green:
            problems.append("graphics %dx%d %s %s" % (w, h, left, right))
        w, h, px = read_ppm(dumps["vga-text"])
        top = sum(1 for p in px[:w * 16 * 5] if min(p) > 200)
        rest = sum(1 for p in px[w * 16 * 5:] if p != (0, 0, 0))
        if (w, h) != (720, 400) or top < w * 16 * 5 * 8 // 9 or rest:
            problems.append("text %dx%d lit %d rest %d" % (w, h, top, rest))
    except (KeyError, OSError, ValueError) as e:
        problems.append("screendump missing: %s" % e)
    return problems


def check_apic_lines(name, lines):
    """The APIC boots print their start-up and debugger lines; every other
    boot stays on the 8259A pair and prints none of them."""
    if name in APIC_QEMU:
        missing = [r.pattern for r in APIC_LINES if not any(r.match(l) for l in lines)]
        if missing:
            print("%s: FAILED (missing APIC lines %r)" % (name, missing))
            return False
        return True
    if any(l.startswith("ioapic0 <") or l.startswith("APIC: Using") for l in lines):
        print("%s: FAILED (the APIC came up without its hint)" % name)
        return False
    return True


# Values a user can give at boot that the kernel must refuse or clamp:
# name, -m in MB, a module of that many MB (0: none), the words, the text
# the console must show (None: no warning at all) and whether the boot
# stops there (True) or runs to the end of start-up with the default held
# (the "ktest." words say what the kernel must have kept).
BAD_BOOTS = [
    ("physmem-0", 64, 0, "hw.physmem=0", "WARNING: hw.physmem=0 ", False),
    ("physmem-1", 64, 0, "hw.physmem=1", "WARNING: hw.physmem=1 ", False),
    ("physmem-4g", 64, 0, "hw.physmem=4g", "WARNING: hw.physmem=4g ", False),
    ("physmem-neg", 64, 0, "hw.physmem=-1", "WARNING: hw.physmem=-1 ", False),
    ("physmem-above", 64, 0, "hw.physmem=0x10000000", "WARNING: hw.physmem=0x10000000 ", False),
    ("physmem-33bit", 64, 0, "hw.physmem=0x1fd000000", "WARNING: hw.physmem=0x1fd000000 ", False),
    ("physmem-text", 64, 0, "hw.physmem=lots", 'WARNING: hw.physmem="lots" is not a number', False),
    ("hz-0", 64, 0, "kern.hz=0", "WARNING: kern.hz=0 ", False),
    ("hz-neg", 64, 0, "kern.hz=-1000", "WARNING: kern.hz=-1000 ", False),
    ("hz-18", 64, 0, "kern.hz=18", "WARNING: kern.hz=18 ", False),
    ("hz-19", 64, 0, "kern.hz=19 ktest.hz=19", None, False),
    ("hz-500000", 64, 0, "kern.hz=500000", "WARNING: kern.hz=500000 ", False),
    ("hz-text", 64, 0, "kern.hz=fast", 'WARNING: kern.hz="fast"', False),
    ("ncallout-max", 64, 0, "kern.ncallout=2147483647", "WARNING: kern.ncallout=2147483647 ", False),
    ("ncallout-1g", 64, 0, "kern.ncallout=1g", "WARNING: kern.ncallout=1g ", False),
    ("ncallout-0", 64, 0, "kern.ncallout=0", "WARNING: kern.ncallout=0 ", False),
    ("ncallout-neg", 64, 0, "kern.ncallout=-1", "WARNING: kern.ncallout=-1 ", False),
    ("ncallout-small", 64, 0, "kern.ncallout=100 ktest.ncallout=100", None, False),
    ("maxusers-neg", 64, 0, "kern.maxusers=-1", "WARNING: kern.maxusers=-1 ", False),
    ("maxproc-0", 64, 0, "kern.maxproc=0", "WARNING: kern.maxproc=0 ", False),
    ("maxfiles-max", 64, 0, "kern.maxfiles=2147483647", "WARNING: kern.maxfiles=2147483647 ", False),
    ("nbuf-1g", 64, 0, "kern.nbuf=1g", "WARNING: kern.nbuf=1g ", False),
    ("lockable-0", 64, 0, "kern.lockable_mem_ratio=0", "WARNING: kern.lockable_mem_ratio=0 ", False),
    ("maxpipekva-4g", 64, 0, "kern.ipc.maxpipekva=4g", "WARNING: kern.ipc.maxpipekva=4g ", False),
    ("maxdsiz-0", 64, 0, "kern.maxdsiz=0", "WARNING: kern.maxdsiz=0 ", False),
    ("kmem-4g", 64, 0, "vm.kmem_size=4g", "WARNING: vm.kmem_size=4g ", False),
    ("kmem-1", 64, 0, "vm.kmem_size=1", "WARNING: vm.kmem_size=1 ", False),
    ("kmem-max-1", 64, 0, "vm.kmem_size_max=1", "WARNING: vm.kmem_size_max=1 ", False),
    ("nmbclusters-max", 64, 0, "kern.ipc.nmbclusters=2147483647", None, False),
    ("mem-small", "kernend+1024k", 0, "", None, False),
    # Just past the kernel: the shim's check passes, btext's (which counts
    # the symbols and page tables too) fails. QEMU keeps 128 KiB at the top.
    ("mem-end", "end+256k", 0, "", "btext: the kernel, its loaded data and the bootstrap "
     "page tables do not fit in memory", True),
    ("mem-5m", 5, 0, "", "mb_shim: the kernel does not fit in memory", True),
    ("module-40m", 32, 40, "", "mb_shim: the loaded modules do not fit in memory", True),
    # A module filling memory up to 512 KiB short of its top: the shim's
    # check passes, btext's fails (the symbols and page tables need more).
    ("module-fill", 32, "fill-512k", "", "btext: the kernel, its loaded data and the "
     "bootstrap page tables do not fit in memory", True),
]


def kernel_phys_end(kernel):
    """The highest physical address the kernel's loadable segments reach."""
    with open(kernel, "rb") as f:
        elf = f.read()
    phoff, = struct.unpack_from("<I", elf, 28)
    phentsize, phnum = struct.unpack_from("<HH", elf, 42)
    end = 0
    for i in range(phnum):
        ptype, _, _, paddr, _, memsz = struct.unpack_from("<6I", elf, phoff + i * phentsize)
        if ptype == 1:
            end = max(end, paddr + memsz)
    return end


def kernel_symbols_size(kernel):
    """Bytes of the symbol and string tables the loader places past the kernel."""
    with open(kernel, "rb") as f:
        elf = f.read()
    shoff, = struct.unpack_from("<I", elf, 32)
    shentsize, shnum = struct.unpack_from("<HH", elf, 46)
    size = 0
    for i in range(shnum):
        stype, = struct.unpack_from("<I", elf, shoff + i * shentsize + 4)
        ssize, = struct.unpack_from("<I", elf, shoff + i * shentsize + 20)
        if stype in (2, 3):  # SHT_SYMTAB, SHT_STRTAB
            size += ssize
    return size


def memory_kib(kernel, mem):
    """A row's memory in KiB: whole MiB; "end+Nk", N KiB past the kernel's
    end; or "kernend+Nk", N KiB past where btext starts allocating: the
    kernel and its symbols rounded up to a 4 MiB page-directory entry."""
    if isinstance(mem, int):
        return mem << 10
    base, extra = mem.split("+")
    end = kernel_phys_end(kernel)
    if base == "kernend":
        end = (end + kernel_symbols_size(kernel) + (4 << 20) - 1) // (4 << 20) * (4 << 20)
    return (end + 4095) // 4096 * 4 + int(extra[:-1])


def module_bytes(kernel, kib, mod):
    """A row's module size: whole MiB, or "fill-Nk", the memory left past
    the kernel's end less N KiB (so the row follows the kernel's growth)."""
    if isinstance(mod, int):
        return mod << 20
    end = (kernel_phys_end(kernel) + 4095) // 4096 * 4096
    return (kib << 10) - end - (int(mod.split("-")[1][:-1]) << 10)


PROMPT = b"mountroot> "
TRYING = re.compile(r"^Trying to mount root from (.*)$")


def boot_answering(kernel, work, qemu_args, append, timeout, answers):
    """Boot, typing the next of answers (a line each) whenever the root
    prompt appears; stops when QEMU exits, after a panic or at the time-out.
    Returns (exit status or None, lines, answers left)."""
    cmd = [QEMU, "-M", "pc", "-display", "none"] + serial_args() + [
           "-monitor", "none", "-no-reboot", "-nodefaults",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", kernel, "-append", append] + qemu_args
    proc = subprocess.Popen(cmd, cwd=work, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, stdin=subprocess.PIPE)
    answers = list(answers)
    ddb = DdbAnswer(proc)
    raw, prompts, status = b"", 0, None
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raw += b"\nrun.py: timed out after %ds\n" % timeout
            break
        r, _, _ = select.select([proc.stdout], [], [], min(left, 0.5))
        if not r:
            if proc.poll() is not None:
                break
            continue
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            break
        raw += chunk
        ddb.feed(chunk)
        while raw.count(PROMPT) > prompts:
            prompts += 1
            if answers:
                time.sleep(0.2)
                proc.stdin.write(answers.pop(0).encode() + b"\r")
                proc.stdin.flush()
        if re.search(rb"[\r\n]panic:[^\n]*\n", raw):
            time.sleep(0.2)
            break
    if not raw.endswith(b"run.py: timed out after %ds\n" % timeout):
        try:
            status = proc.wait(timeout=5)  # output ended: QEMU is exiting
        except subprocess.TimeoutExpired:
            pass
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    # The echo of a typed line ends in a carriage return alone.
    lines = re.split(r"\r\n|\r|\n", raw.decode("utf-8", "replace"))
    return status, lines, answers


def make_root_image(work, kmod):
    """An ISO 9660 image (Rock Ridge, Joliet) with the directories the root
    mount and its cases use and, when the test modules are built, a module
    to load from it; None without xorriso."""
    import shutil
    xorriso = shutil.which("xorriso")
    if xorriso is None:
        return None, False
    tree = os.path.join(work, "rootfs")
    shutil.rmtree(tree, ignore_errors=True)
    for d in ("dev", "mnt", "boot"):
        os.makedirs(os.path.join(tree, d))
    module = bool(kmod) and os.path.exists(os.path.join(kmod, "kld_a.ko"))
    if module:
        shutil.copy(os.path.join(kmod, "kld_a.ko"), os.path.join(tree, "boot"))
    img = os.path.join(work, "root.iso")
    subprocess.run([xorriso, "-as", "mkisofs", "-R", "-J", "-V", "ROOT", "-o", img, tree],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return img, module


def check_mountroot(kernel, work, args):
    """Each configuration boots with only the root-mount cases selected;
    answers are typed at the prompt. Where the kernel cannot mount the CD
    image yet, that root comes from the test type at the prompt instead."""
    img, module = make_root_image(work, args.kmod)
    # The CD image as root needs the ISO 9660 file system and "/dev/md0"
    # while devfs is the root: devfs with the "/dev" -> "/" link
    # (kern_symlink), or the cases' stand-in where devfs is absent.
    names, _ = nm_symbols(kernel)
    has_cd9660 = any(n.startswith("cd9660_") for n in names) and \
        ("devfs_allocv" not in names or "kern_symlink" in names)
    md = ["-initrd", "root.iso type=md_image"]
    base = "ktest.mountroot=1 ktest.select=mountroot_"
    if module:
        base += " ktest.rootmodule=/boot/kld_a.ko"
    # name, QEMU arguments, boot words, answers, the candidates tried
    # before the prompt (None: no prompt), the root type and its device.
    cd_first = ["cd9660:/dev/md0", "cd9660:/dev/md0", "ufs:/dev/md0"]
    configs = [
        ("mountroot-order", [], "-C vfs.root.mountfrom=ktroot: ktest.rootfrom=root_device",
         [], ["cd9660:cd0", "cd9660:acd0", "ktroot:"], "ktroot", "root_device"),
        ("mountroot-late", md, "vfs.root.mountfrom=ktroot:md0", [], ["ktroot:md0"],
         "ktroot", "md0"),
        ("mountroot-cdimage", md, "vfs.root.mountfrom=cd9660:/dev/md0", ["ktroot:"],
         cd_first, "cd9660", "/dev/md0"),
        ("mountroot-ask", md, "-a", ["?", "cd9660:/dev/md0", "ktroot:"], [],
         "cd9660", "/dev/md0"),
    ]
    ok_all, total = True, [0, 0, 0]
    for name, qemu, words, answers, tried, rtype, rfrom in configs:
        if args.only and args.only != name:
            continue
        if qemu is md and not img:
            print("%s: skipped (no xorriso for the root image)" % name)
            continue
        status, lines, left = boot_answering(kernel, work, ["-m", "64"] + qemu,
                                             words + " " + base, args.timeout, answers)
        ok, counted = check_run(name, status, lines, work)
        total = [a + b for a, b in zip(total, counted)]
        problems = []
        seen = [m.group(1) for m in map(TRYING.match, lines) if m]
        root = [l for l in lines if l.startswith("mountroot: root is ")]
        got = root[0][len("mountroot: root is "):] if root else None
        cd = has_cd9660 and img is not None
        if name == "mountroot-cdimage":
            want = ["cd9660:/dev/md0"] if cd else tried + ["ktroot:"]
            want_root = "cd9660 from /dev/md0" if cd else "ktroot from root_device"
        elif name == "mountroot-ask":
            want = ["cd9660:/dev/md0"] if cd else ["cd9660:/dev/md0", "ktroot:"]
            want_root = "cd9660 from /dev/md0" if cd else "ktroot from root_device"
            listed = [i for i, l in enumerate(lines)
                      if l.endswith("List of GEOM managed disk devices:")]
            if not listed or "md0" not in lines[listed[0] + 1].split():
                problems.append("\"?\" did not list md0")
        else:
            want, want_root = tried, "%s from %s" % (rtype, rfrom)
        if seen != want:
            problems.append("tried %r, not %r" % (seen, want))
        if got != want_root:
            problems.append("root %r, not %r" % (got, want_root))
        if problems:
            print("%s: FAILED (%s)" % (name, "; ".join(problems)))
            print("\n".join("  | " + l for l in lines[-40:]))
            ok = False
        else:
            print("%s: root %s after %d candidates" % (name, got, len(seen)))
        ok_all &= ok

    # Nothing left after the operator gives up: the system stops.
    if not args.only or args.only == "mountroot-abort":
        status, lines, _ = boot_answering(kernel, work, ["-m", "64"], "-a " + base,
                                          args.timeout, [""])
        with open(os.path.join(work, "mountroot-abort.console"), "w") as f:
            f.write("\n".join(lines) + "\n")
        want = "panic: Root mount failed, startup aborted."
        if not any(l.startswith(want) for l in lines) or \
           any(SUMMARY.match(l) for l in lines):
            print("mountroot-abort: FAILED (no %r)" % want)
            print("\n".join("  | " + l for l in lines[-30:]))
            ok_all = False
        else:
            print("mountroot-abort: the empty line ended in the panic")
    if img:
        os.unlink(img)
    return ok_all, tuple(total)


def check_bad_boots(kernel, work, args):
    failures = 0
    for name, mem, mod, words, text, stops in BAD_BOOTS:
        cfg = "bad-" + name
        if not wanted(args, cfg):
            continue
        kib = memory_kib(kernel, mem)
        qemu = ["-m", "%dK" % kib]
        big = None
        if mod:
            big = os.path.join(work, cfg + ".bin")
            with open(big, "wb") as f:
                f.truncate(module_bytes(kernel, kib, mod))
            qemu += ["-initrd", big]
        append = " ".join(filter(None, [
            words, "ktest.memsize=%d" % (kib << 10),
            "ktest.select=bootparam_,vm86_e820_memory_map,phys_avail_layout"]))
        status, lines = boot(kernel, work, qemu, append, min(args.timeout, 30),
                             stop_on=text if stops else None)
        if big:
            os.unlink(big)
        if stops:
            with open(os.path.join(work, cfg + ".console"), "w") as f:
                f.write("\n".join(lines) + "\n")
            if any(text in l for l in lines) and not any(SUMMARY.match(l) for l in lines):
                print("%s: stopped as expected" % cfg)
            else:
                print("%s: FAILED (no %r)" % (cfg, text))
                print("\n".join("  | " + l for l in lines[-20:]))
                failures += 1
            continue
        ok, _ = check_run(cfg, status, lines, work)
        warned = [l for l in lines if "WARNING" in l]
        if text is None and warned:
            print("%s: FAILED (unexpected %r)" % (cfg, warned))
            ok = False
        elif text is not None and not any(text in l for l in lines):
            print("%s: FAILED (no %r)" % (cfg, text))
            ok = False
        failures += not ok
    return failures


def boot_to_reset(kernel, work, append, timeout, keys=(), console="stdio",
                  ddb="c"):
    """Boot until QEMU ends (a panic does not stop the run). keys: pairs of
    (text, bytes): once a line holding the text appears, the bytes are
    typed on the console. console: sio0's character device ("mon:stdio"
    lets Ctrl-A b send a line break). Returns the exit status (0 after a
    reset under -no-reboot) and the lines."""
    cmd = [QEMU, "-M", "pc", "-display", "none"] + serial_args(console) + [
           "-monitor", "none", "-no-reboot", "-nodefaults",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-m", "64", "-kernel", kernel, "-append", append]
    proc = subprocess.Popen(cmd, cwd=work, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, stdin=subprocess.PIPE)
    keys = list(keys)
    answer = DdbAnswer(proc, ddb)
    lines, buf = [], b""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            proc.kill()
            proc.wait()
            lines.append("run.py: timed out after %ds" % timeout)
            return None, lines
        r, _, _ = select.select([proc.stdout], [], [], min(left, 0.5))
        if not r:
            continue
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            break
        answer.feed(chunk)
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            lines.append(line.decode("utf-8", "replace").rstrip("\r"))
            if keys and keys[0][0] in lines[-1]:
                time.sleep(0.2)
                proc.stdin.write(keys.pop(0)[1])
                proc.stdin.flush()
    if buf:
        lines.append(buf.decode("utf-8", "replace").rstrip("\r"))
    return proc.wait(), lines


def in_order(lines, wanted):
    """The first wanted text that does not follow the previous one."""
    i = 0
    for w in wanted:
        while i < len(lines) and w not in lines[i]:
            i += 1
        if i == len(lines):
            return w
        i += 1
    return None


def parse_dump_header(raw):
    """The 512-byte kernel dump header: big-endian numbers, NUL-padded
    texts, and a parity word that makes the XOR of all 128 words 0."""
    (magic, arch, version, archver, length, dumptime, blksz, host, vers,
     panic) = struct.unpack(">20s12sIIQQI64s192s192s", raw[:508])
    words = struct.unpack("<128I", raw)
    xor = 0
    for w in words:
        xor ^= w
    text = lambda b: b.split(b"\0", 1)[0].decode()
    return {"magic": text(magic), "arch": text(arch), "version": version,
            "archver": archver, "length": length, "time": dumptime,
            "blocksize": blksz, "hostname": text(host),
            "host_padded": host[len(text(host)):] == bytes(64 - len(text(host))),
            "version_string": text(vers), "panic": text(panic), "xor": xor}


def check_shutdown(kernel, work, timeout):
    status, out = boot_to_reset(
        kernel, work, "ktest.select=shutdown_run ktest.shutdown=1", timeout)
    problems = []
    order = ["ktest: shutting down", "ktest: pre_sync 5", "ktest: pre_sync 10",
             "Waiting (max 60 seconds) for system process `swapper' to stop...done",
             "Uptime: ", "ktest: post_sync 1", "syncing disks... All buffers synced.",
             "Uptime: ", "ktest: post_sync 2", "recorded reboot as normal shutdown",
             "ktest: final howto=0 pre_sync_runs=2", "ktest-dump calls=3",
             "Rebooting..."]
    missing = in_order(out, order)
    if missing:
        problems.append("missing or out of order: %r" % missing)
    if sum("ktest: pre_sync" in l for l in out) != 2:
        problems.append("the pre-sync list ran more than once")
    if status != 0:
        problems.append("exit status %s, not the reset's 0" % status)
    hexline = [l for l in out if l.startswith("ktest-dump-hex: ")]
    calls = [l for l in out if l.startswith("ktest-dump calls=")]
    if not hexline or not calls:
        problems.append("no record")
    else:
        h = parse_dump_header(bytes.fromhex(hexline[0].split(": ", 1)[1].strip()))
        # Written in the last 512 bytes of the dump area.
        if "offset=0x10fe00 len=512" not in calls[0]:
            problems.append("record at the wrong place: %s" % calls[0])
        want_host = "".join(chr(ord("a") + i % 26) for i in range(63))
        expect = {"magic": "Corvane Normal Shdn", "arch": "i386", "version": 1,
                  "archver": 2, "length": 0, "blocksize": 512,
                  "hostname": want_host, "host_padded": True,
                  "panic": "Tarno Normal Shutdown", "xor": 0}
        for k, v in expect.items():
            if h[k] != v:
                problems.append("record %s = %r, not %r" % (k, h[k], v))
        if not h["version_string"]:
            problems.append("record without the version string")
    if problems:
        print("shutdown: FAILED (%s)" % "; ".join(problems))
        print("\n".join("  | " + o for o in out[-40:]))
        return False
    print("shutdown: lists, record and reset as expected")
    return True


# The program init runs in the first-user-process boot: exec starts ELF
# programs and a script and catches a signal. Every program, this one
# among them, runs in the system layer (tests/system/run.py).
INIT_PROGRAM = "exec"
# A case may skip there: the boot's ISO 9660 root is all it has, nothing
# writable.
INIT_SUMMARY = re.compile(r"^system: (\d+) passed, (\d+) failed(?:, \d+ skipped)?\s*$")


def init_image(rootimage, work, program):
    """The root image with /etc/systest.select naming program, as the
    system tests' runner makes it; its path."""
    import importlib.util
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system", "run.py")
    spec = importlib.util.spec_from_file_location("sysrun", path)
    sysrun = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(sysrun)
    sel = os.path.join(work, "init.select")
    os.makedirs(sel, exist_ok=True)
    sysrun.select_image(rootimage, sel, program)
    image = os.path.join(work, "init-root.iso")
    os.replace(os.path.join(sel, "root.iso"), image)
    return image


INIT_TRIES = "init_path=::/sbin/none:sbin/none::/sbin/init:/sbin/init.bak"


def check_first_user_process(work, args):
    """The plain kernel mounts the ISO 9660 root image from md0 and runs its
    /sbin/init (tests/system/init.c), which runs the one program
    INIT_PROGRAM, prints its count and reboots. Init must not die, must
    count the program's cases and must reboot; tests/system/run.py
    (ctest system_tests) runs and judges every program."""
    if not args.plain_kernel or not args.rootimage or not os.path.exists(args.rootimage):
        print("init: skipped (no plain kernel or root image)")
        return True
    kernel = os.path.abspath(args.plain_kernel)
    names, _ = nm_symbols(kernel)
    missing = [n for n in ("vfs_mountroot", "cd9660_mount", "sendsig") if n not in names]
    if missing:
        print("init: skipped (the kernel has no %s yet)" % ", ".join(missing))
        return True
    image = init_image(args.rootimage, work, INIT_PROGRAM)
    # Each entry of init_path is tried in turn, a relative one and
    # missing ones too, before /sbin/init (no list is refused whole).
    status, out = boot(kernel, work, ["-m", "128", "-initrd", "init-root.iso type=md_image"],
                       "-v vfs.root.mountfrom=cd9660:/dev/md0 " + INIT_TRIES,
                       max(args.timeout, 300),
                       stop_on="Manual root filesystem specification:")
    os.unlink(image)
    with open(os.path.join(work, "init.console"), "w") as f:
        f.write("\n".join(out) + "\n")
    if any("Manual root filesystem specification:" in l for l in out):
        # The root mount's own cases report why; init never ran.
        print("init: skipped (cd9660:/dev/md0 did not mount as the root)")
        return True
    problems = []
    tried = [l.split("start_init: trying ", 1)[1].strip() for l in out
             if "start_init: trying " in l]
    if tried != ["/sbin/none", "sbin/none", "/sbin/init"]:
        problems.append("init_path tries %s" % tried)
    died = [l for l in out if "init died" in l]
    if died:
        problems.append(died[0].strip())
    elif any(l.startswith("panic:") for l in out):
        problems.append("panic")
    counts = [m for m in map(INIT_SUMMARY.match, out) if m]
    if not counts or int(counts[-1].group(1)) == 0 or int(counts[-1].group(2)) != 0:
        problems.append("init's count of %s: %s" % (
            INIT_PROGRAM, counts[-1].group(0) if counts else "none"))
    if "Rebooting..." not in out or status != 0:
        problems.append("no reboot (exit status %s)" % status)
    if problems:
        print("init: FAILED (%s)" % "; ".join(problems))
        print("\n".join("  | " + l for l in out[-40:]))
        return False
    print("init: ran %s (%s) and rebooted as expected" % (INIT_PROGRAM, counts[-1].group(0)))
    return True


# A frame of the debugger's trace: "function(arguments) at symbol+0xoff".
BT_LINE = re.compile(r"^(\S+)\(([0-9a-f,]*)\) at (\S+?)(?:\+0x([0-9a-f]+))?$")


def source_names(kernel):
    """Mangled C++ names -> the source form the debugger prints: c++filt's
    without parameters and the unnamed namespace (templates, operators and
    function statics stay mangled there)."""
    raw = subprocess.run(["nm", "-p", kernel], stdout=subprocess.PIPE, check=True,
                         universal_newlines=True).stdout.splitlines()
    nice = subprocess.run(["nm", "-p", "-C", kernel], stdout=subprocess.PIPE, check=True,
                          universal_newlines=True).stdout.splitlines()
    out = {}
    for l, d in zip(raw, nice):
        parts, dparts = l.split(), d.split(" ", 2)
        if len(parts) != 3 or len(dparts) != 3 or not parts[2].startswith("_Z") or \
                parts[2].startswith("_ZZ"):
            continue
        name = dparts[2].replace("(anonymous namespace)::", "").split("(")[0]
        if "<" not in name and "operator" not in name and " " not in name:
            out[parts[2]] = name
    return out


def nm_symbols(kernel):
    """name -> address, and the sorted addresses of the text symbols,
    locals included (the debugger names frames by them)."""
    out = subprocess.run(["nm", kernel], stdout=subprocess.PIPE, check=True,
                         universal_newlines=True).stdout
    # C++ names also under the source form the debugger prints.
    shown = source_names(kernel)
    names, texts = {}, []
    for l in out.splitlines():
        parts = l.split()
        if len(parts) != 3:
            continue
        addr, kind, name = int(parts[0], 16), parts[1], parts[2]
        names.setdefault(name, addr)
        if name in shown:
            names.setdefault(shown[name], addr)
        if kind in "TWtw":
            texts.append(addr)
    return names, sorted(texts)


def check_sio_breaks(kernel, work, timeout):
    """The serial ports attach with their type lines; a line break (QEMU's
    Ctrl-A b on "mon:stdio") and CR ~ Ctrl-B on the console enter the
    debugger once machdep.break_to_debugger allows it, and neither does at
    FIPS level 1 (the test case counts the entries). The boot runs at 100
    ticks a second, where the input buffers' sizes differ by speed."""
    brk, alt = b"\x01b", b"\r~\x02"
    status, out = boot_to_reset(
        kernel, work, "ktest.select=sio_ ktest.sio_breaks=1 kern.hz=100", timeout,
        keys=[("ktest-sio: send break (off)", brk),
              ("ktest-sio: send break", brk),
              ("ktest-sio: send CR ~ ^B", alt),
              ("ktest-sio: send break (fips)", brk),
              ("ktest-sio: send CR ~ ^B (fips)", alt)],
        console="mon:stdio")
    ok, _ = check_run("sio-break", status, out, work)
    order = ["sio0 at port 0x3f8-0x3ff irq 4 flags 0x90 on isa0",
             "sio0: type 16550A, console",
             "sio1 at port 0x2f8-0x2ff irq 3 on isa0",
             "sio1: type 16550A",
             "ktest-sio: send break",
             "KDB: enter: Line break on console",
             "ktest-sio: send CR ~ ^B",
             "KDB: enter: Break sequence on console",
             "ktest-sio: done", "ok sio_breaks_enter_the_debugger"]
    missing = in_order(out, order)
    entries = sum("KDB: enter:" in l for l in out)
    if missing or entries != 2:
        print("sio-break: FAILED (missing %r, %d debugger entries)" %
              (missing, entries))
        print("\n".join("  | " + o for o in out[-40:]))
        return False
    return ok


SYNCER_PASSES = re.compile(r"`syncer' to stop\.\.\.\s*Syncing disks, vnodes remaining\.\.\."
                           r"((?:\d+ )+)done")


SYNC_PASSES = re.compile(r"syncing disks\.\.\. Syncing disks, buffers remaining\.\.\. "
                         r"((?:\d+ )+)\s*$", re.M)


BTEXT_REFUSED = "mb_shim: btext refused the boot information"


def check_bootinfo_version(kernel, work, timeout):
    """A boot information record of another version: btext hands it back
    to the loader (the shim reports the return) before the kernel has
    printed a word."""
    status, out = boot(kernel, work, ["-m", "64"], "shim.bi_version=2", timeout,
                       stop_on=BTEXT_REFUSED)
    problems = []
    said = [l for l in out if l.strip() and not l.startswith("qemu-system")]
    if not any(BTEXT_REFUSED in l for l in said):
        problems.append("no refusal from the loader's side")
    others = [l for l in said if BTEXT_REFUSED not in l]
    if others:
        problems.append("the kernel ran: %r" % others[:3])
    if problems:
        print("bootinfo-version: FAILED (%s)" % "; ".join(problems))
        print("\n".join("  | " + o for o in out[-20:]))
        return False
    print("bootinfo-version: record of version 2 handed back to the loader")
    return True


def check_bootinfo_fifth_word(kernel, work, timeout):
    """A non-zero fifth boot argument (an old diskless boot): btext halts
    the processor, interrupts off, inside its boot-information recovery,
    and the kernel prints nothing. The monitor is asked for the registers
    until the processor reports itself halted."""
    names, _ = nm_symbols(kernel)
    kernbase = 0xc0000000  # btext runs at the physical address
    lo, hi = names["recover_bootinfo"] - kernbase, names["newboot"] - kernbase
    console = os.path.join(work, "fifth-word.console")
    cmd = [QEMU, "-M", "pc", "-display", "none", "-serial", "file:" + console,
           "-monitor", "stdio", "-no-reboot", "-nodefaults", "-m", "64",
           "-kernel", kernel, "-append", "shim.arg5=1"]
    proc = subprocess.Popen(cmd, cwd=work, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    out = b""

    def ask(command):
        nonlocal out
        proc.stdin.write(command.encode() + b"\n")
        proc.stdin.flush()
        start = len(out)
        while out.count(b"(qemu)", start) < 1:
            r, _, _ = select.select([proc.stdout], [], [], max(0.1, deadline - time.monotonic()))
            if not r or time.monotonic() > deadline:
                return None
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                return None
            out += chunk
        return out[start:].decode("utf-8", "replace")

    deadline = time.monotonic() + timeout
    regs = None
    try:
        ask("")  # the first prompt
        while time.monotonic() < deadline:
            text = ask("info registers")
            if text is None:
                break
            # The firmware halts too while it waits for an interrupt (at the
            # reset vector before it ran, in its own code while it loads the
            # kernel; both seen on a loaded host): only a halt in the
            # recovery ends the wait, any other is taken as passing.
            if re.search(r"\bHLT=1\b", text):
                regs = text
                eip = re.search(r"EIP=([0-9a-f]{8})", text)
                if eip is not None and lo <= int(eip.group(1), 16) < hi:
                    break
            time.sleep(0.2)
        ask("quit")
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    problems = []
    if regs is None:
        problems.append("the processor never halted")
    else:
        eip = re.search(r"EIP=([0-9a-f]{8})", regs)
        efl = re.search(r"EFL=([0-9a-f]{8})", regs)
        if eip is None or not lo <= int(eip.group(1), 16) < hi:
            problems.append("halted at %s, not in the recovery (%#x..%#x)" %
                            (eip.group(1) if eip else "?", lo, hi))
        if efl is None or int(efl.group(1), 16) & 0x200:
            problems.append("halted with interrupts on")
    said = open(console, errors="replace").read() if os.path.exists(console) else ""
    if said.strip():
        problems.append("the console said %r" % said.strip().splitlines()[:3])
    if problems:
        print("bootinfo-fifth-word: FAILED (%s)" % "; ".join(problems))
        print("\n".join("  | " + o for o in (regs or out.decode("utf-8", "replace")).splitlines()[-12:]))
        return False
    print("bootinfo-fifth-word: halted in the boot-information recovery")
    return True


def check_bootinfo_old_blocks(kernel, work, timeout):
    """Entered as old disk boot blocks did (return address 0): btext takes
    the boot flags (here verbose, which the memory map lines need) and the
    boot device, and no record: the machine start-up finds no metadata."""
    status, out = boot(kernel, work, ["-m", "64"], "shim.ret0 -v", timeout,
                       stop_on="Copyright (c)")
    missing = in_order(out, ["WARNING: loader(8) metadata is missing!", "SMAP type=",
                             "Copyright (c)"])
    if missing:
        print("bootinfo-old-blocks: FAILED (missing or out of order: %r)" % missing)
        print("\n".join("  | " + o for o in out[-20:]))
        return False
    print("bootinfo-old-blocks: flags taken, no record")
    return True


def check_bootinfo_no_size(kernel, work, timeout):
    """Boot flag 0x80000000 clear: btext copies only the record's first 12
    bytes, so the environment and module metadata fields stay 0 and the
    machine start-up finds no loader metadata; the kernel goes on."""
    status, out = boot(kernel, work, ["-m", "64"], "shim.no_bi_size", timeout,
                       stop_on="Copyright (c)")
    missing = in_order(out, ["WARNING: loader(8) metadata is missing!", "Copyright (c)"])
    if missing:
        print("bootinfo-no-size: FAILED (missing or out of order: %r)" % missing)
        print("\n".join("  | " + o for o in out[-20:]))
        return False
    print("bootinfo-no-size: 12 bytes of the record taken, no metadata")
    return True


def check_reboot_killall(kernel, work, timeout):
    """reboot(2) with the kill-all flag: by the time the shutdown lists
    run, init holds SIGTERM and an ordinary process SIGKILL, while a
    system process and the caller's own hold none; then the reset."""
    status, out = boot_to_reset(
        kernel, work, "ktest.select=shutdown_killall_run ktest.killall=1", timeout)
    problems = []
    missing = in_order(out, ["ktest: reboot with the kill-all flag",
                             "ktest: killall howto=0x404 init-term=1 victim-kill=1 "
                             "system-kill=0 self-kill=0",
                             "Uptime: ", "Rebooting..."])
    if missing:
        problems.append("missing or out of order: %r" % missing)
    if any("syncing disks" in l for l in out):
        problems.append("synced the disks despite the no-sync flag")
    if status != 0:
        problems.append("exit status %s, not the reset's 0" % status)
    if problems:
        print("reboot-killall: FAILED (%s)" % "; ".join(problems))
        print("\n".join("  | " + o for o in out[-30:]))
        return False
    print("reboot-killall: init told, the others killed, then reset")
    return True


def check_shutdown_busy(kernel, work, timeout):
    """A buffer held through the shutdown: the sync prints its count once
    on each of 20 passes (the first pass and 19 more without progress),
    gives up on it and unmounts nothing; the reset follows."""
    status, out = boot_to_reset(
        kernel, work, "ktest.select=shutdown_busy_run ktest.shutdown_busy=1", timeout)
    problems = []
    missing = in_order(out, ["ktest: shutting down with a held buffer",
                             "Syncing disks, buffers remaining... ",
                             "Giving up on 1 buffers", "Uptime: ", "Rebooting..."])
    if missing:
        problems.append("missing or out of order: %r" % missing)
    m = SYNC_PASSES.search("\n".join(out))
    counts = [int(c) for c in m.group(1).split()] if m else []
    if counts != [1] * 20:
        problems.append("pass counts %r, not twenty 1s" % counts)
    if any("Final sync complete" in l or "All buffers synced" in l for l in out):
        problems.append("the held buffer was not counted to the end")
    if status != 0:
        problems.append("exit status %s, not the reset's 0" % status)
    if problems:
        print("shutdown-busy: FAILED (%s)" % "; ".join(problems))
        print("\n".join("  | " + o for o in out[-30:]))
        return False
    print("shutdown-busy: twenty passes, then given up")
    return True


def check_syncer_shutdown(kernel, work, timeout):
    """The syncer at shutdown: "vnlru" and "vnlru_mem" are stopped first;
    the syncer writes the dirty vnode the case left, prints the work left
    once a second while it turns the wheel and its final delay, ending at
    0, and only then lets itself be stopped; the sync after it finds
    nothing dirty. A shutdown without sync leaves the syncer alone."""
    problems = []
    status, out = boot_to_reset(kernel, work,
                                "ktest.select=syncer_shutdown_run ktest.syncer_shutdown=1",
                                timeout)
    first = ["ktest: shutting down (1)", "`syncer' to stop...",
             "ktest: syncer left 0 dirty buffers", "Rebooting..."]
    missing = in_order(out, first) or in_order(out, first[:1] + ["`vnlru' to stop...done"] +
                                                first[1:2]) or \
        in_order(out, first[:1] + ["`vnlru_mem' to stop...done"] + first[1:2])
    if missing:
        problems.append("sync: missing or out of order: %r" % missing)
    m = SYNCER_PASSES.search("\n".join(out))
    counts = [int(c) for c in m.group(1).split()] if m else []
    # Once the case's vnode is written the wheel is empty, so its turn
    # ends at once; the four final passes take a second: a print or two.
    if not m or len(counts) < 1 or counts[-1] != 0:
        problems.append("sync: the syncer's counts %r" % counts)
    if status != 0:
        problems.append("sync: exit status %s" % status)
    status2, out2 = boot_to_reset(kernel, work,
                                  "ktest.select=syncer_shutdown_run "
                                  "ktest.syncer_shutdown=nosync", timeout)
    missing = in_order(out2, ["ktest: shutting down (nosync)", "`vnlru' to stop...done",
                              "Rebooting..."])
    if missing or status2 != 0:
        problems.append("nosync: missing %r, exit status %s" % (missing, status2))
    if any("`syncer' to stop" in l or "vnodes remaining" in l for l in out2):
        problems.append("nosync: the syncer was stopped")
    if problems:
        print("syncer-shutdown: FAILED (%s)" % "; ".join(problems))
        print("\n".join("  | " + o for o in (out + out2)[-50:]))
        return False
    print("syncer-shutdown: counts %s, then stopped; left alone without sync" %
          " ".join(map(str, counts)))
    return True


def check_halt(kernel, work, timeout):
    """A halt waits for a key; a panic's automatic reboot is stopped by one
    and goes on after another."""
    problems = []
    status, out = boot_to_reset(
        kernel, work, "ktest.select=shutdown_halt ktest.halt=1", timeout,
        keys=[("Please press any key to reboot.", b"k")])
    order = ["Normal shutdown (no dump device defined)",
             "The operating system has halted.",
             "Please press any key to reboot.", "Rebooting..."]
    missing = in_order(out, order)
    if missing or status != 0:
        problems.append("halt: missing %r, exit status %s" % (missing, status))
    status2, out2 = boot_to_reset(
        kernel, work, "ktest.select=shutdown_halt ktest.halt=panic", timeout,
        keys=[("Automatic reboot in 15 seconds", b"a"),
              ("--> or switch off the system now.", b"b")])
    order = ["panic: ktest halt", "Automatic reboot in 15 seconds",
             "--> Press a key on the console to reboot,",
             "--> or switch off the system now.", "ktest: reason=0x1000",
             "Rebooting..."]
    missing = in_order(out2, order)
    if missing or status2 != 0:
        problems.append("abort: missing %r, exit status %s" % (missing, status2))
    if problems:
        print("halt: FAILED (%s)" % "; ".join(problems))
        print("\n".join("  | " + o for o in (out + out2)[-50:]))
        return False
    print("halt: halt and the aborted automatic reboot as expected")
    return True


def check_panic(kernel, work, timeout, sync=False):
    """A panic with its backtrace, the debugger and the reset; the disks
    are synced on the way only with kern.sync_on_panic set (sync)."""
    cfg = "panic-sync" if sync else "panic"
    status, out = boot_to_reset(
        kernel, work, "ktest.select=shutdown_panic ktest.panic=1" +
        (" ktest.sync_on_panic=1" if sync else ""), timeout)
    problems = []
    order = ["clkintr(0) {FAST}", "rtcintr(0) {FAST}", "softclock(0)",
             "taskqueue_swi_run(0)", "panic: ktest panic 42",
             "KDB: enter: panic", "Stopped at      kdb_enter+"] + (
             ["syncing disks... ", "Uptime: "] if sync else ["Uptime: "]) + [
             "Cannot dump. No dump device defined.",
             "Automatic reboot in 15 seconds - press a key on the console to abort",
             "Rebooting..."]
    missing = in_order(out, order)
    if missing:
        problems.append("missing or out of order: %r" % missing)
    if not sync and any("syncing disks" in l for l in out):
        problems.append("synced the disks without kern.sync_on_panic")
    if status != 0:
        problems.append("exit status %s, not the reset's 0" % status)
    names, globs = nm_symbols(kernel)
    frames = [BT_LINE.match(l) for l in out]
    frames = [m for m in frames if m]
    seen = [m.group(3) for m in frames]
    # Without debug.log_panic_trace the log hook traces on the console.
    for want in ("db_log_stack_trace_cmd", "panic", "ktest_panic_inner", "ktest_panic_outer"):
        if want not in seen:
            problems.append("no frame in %s" % want)
    for m in frames:
        func, name, off = m.group(1), m.group(3), int(m.group(4) or "0", 16)
        if name not in names:
            problems.append("%s: %s is not in nm" % (func, name))
            continue
        pc = names[name] + off
        if func != name:
            problems.append("%s is named at %s+%#x" % (func, name, off))
        # The nearest symbol at or below the address, local or global.
        if any(names[name] < g <= pc for g in globs):
            problems.append("%s: a nearer symbol lies between %s and %#x" %
                            (func, name, pc))
    if problems:
        print("%s: FAILED (%s)" % (cfg, "; ".join(problems)))
        print("\n".join("  | " + o for o in out[-50:]))
        return False
    print("%s: backtrace of %d named frames, reset as expected" % (cfg, len(frames)))
    return True


def check_kld(kernel, work, args):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import kmodgen
    kdir = os.path.join(work, "kld")
    os.makedirs(kdir, exist_ok=True)
    mod = lambda n: os.path.join(args.kmod, n)
    # kld_b first: the preload must order it after what it depends on.
    initrd = ["%s name=/boot/modules/kld_b.ko" % mod("kld_b.ko"),
              "%s name=/boot/modules/kld_a.ko" % mod("kld_a.ko"),
              "%s name=/boot/modules/early_boot.ko" % mod("kld_early.ko"),
              "%s name=/kmod/kld_a.image type=binary" % mod("kld_a.ko"),
              "%s name=/kmod/kld_undef.image type=binary" % mod("kld_undef.ko"),
              "%s name=/kmod/kld_c.image type=binary" % mod("kld_c.ko"),
              "%s name=/kmod/kld_min.image type=binary" % mod("kld_min.ko")]
    syms = os.path.join(kdir, "kld_c_syms.image")
    with open(syms, "wb") as f:
        f.write(kmodgen.debugger_symbols(mod("kld_c.ko")))
    initrd.append("%s name=/kmod/kld_c_syms.image type=binary" % syms)
    manifest = []
    for name, err, msg, img in kmodgen.bad(mod("kld_c.ko")):
        path = os.path.join(kdir, "bad_" + name)
        with open(path, "wb") as f:
            f.write(img)
        initrd.append("%s name=/kmod/bad/%s type=binary" % (path, name))
        manifest.append("bad %s %d %s" % (name, err, msg or "-"))
        if name == "hash_outside":
            # The same fault in a module the boot shim lays out.
            initrd.insert(2, "%s name=/boot/modules/bad_hash.ko" % path)
    for name, module, rng, expect, img in kmodgen.hints():
        path = os.path.join(kdir, "hints_" + name)
        with open(path, "wb") as f:
            f.write(img)
        initrd.append("%s name=/kmod/hints/%s type=binary" % (path, name))
        manifest.append("hints %s %s %s %s" % (
            name, module, "%d %d %d" % rng if rng else "- - -", expect or "-"))
    mpath = os.path.join(kdir, "manifest")
    with open(mpath, "w") as f:
        f.write("\n".join(manifest) + "\n")
    initrd.append("%s name=/kmod/manifest type=binary" % mpath)
    # Where the module's symbols are, as its own table says.
    syms = {n: s[1] for _, n, s in kmodgen.Elf(open(mod("kld_a.ko"), "rb").read()).symbols()}
    append = "ktest.kld=1 ktest.kld_twice=%#x ktest.select=kld_" % syms["kld_a_twice"]
    status, lines = boot(kernel, work, ["-m", "64", "-initrd", ",".join(initrd)],
                         append, args.timeout)
    return check_run("kld", status, lines, work)


MD_IMAGE_SIZE = 4 * 1024 * 1024
# Two primary slices, a third primary holding two logical ones.
MD_SFDISK = """label: dos
start=63, size=4033, type=a5, bootable
start=4096, size=2048, type=83
start=6144, size=2048, type=5
start=6208, size=512, type=83
start=6784, size=1024, type=b
"""


def md_dump(lines, name):
    """The text the kernel printed between <<name and >>name."""
    try:
        a = lines.index("<<" + name)
        b = next(i for i in range(a, len(lines)) if lines[i].endswith(">>" + name))
    except (ValueError, StopIteration):
        return None
    body = lines[a + 1:b + 1]
    body[-1] = body[-1][:-len(">>" + name)]
    return "\n".join(body)


def check_md(kernel, work, args):
    import json
    import shutil
    import xml.etree.ElementTree as ET
    img = os.path.join(work, "root.iso")
    with open(img, "wb") as f:
        f.truncate(MD_IMAGE_SIZE)
    sfdisk = shutil.which("sfdisk") or "/usr/sbin/sfdisk"
    subprocess.run([sfdisk, "-q", img], input=MD_SFDISK.encode(), check=True,
                   stdout=subprocess.DEVNULL)
    table = json.loads(subprocess.run([sfdisk, "-J", img], check=True,
                                      stdout=subprocess.PIPE).stdout)
    parts = table["partitiontable"]["partitions"]
    # A second image, of a size that is no whole number of sectors.
    with open(os.path.join(work, "odd.img"), "wb") as f:
        f.write(bytes((i * 7 + 1) & 0xFF for i in range(1000)))
    append = "ktest.md_size=%d ktest.select=md_" % MD_IMAGE_SIZE
    status, lines = boot(kernel, work, ["-m", "128", "-initrd",
                                        "root.iso type=md_image,odd.img type=md_image"],
                         append, args.timeout)
    ok, counted = check_run("md", status, lines, work)
    problems = []
    if not any(re.match(r"md0: Preloaded image <root.iso> %d bytes at 0x[0-9a-f]+$" %
                        MD_IMAGE_SIZE, l) for l in lines):
        problems.append("no preload announcement")
    if not any(re.match(r"md1: Preloaded image <odd.img> 1000 bytes at 0x[0-9a-f]+$", l)
               for l in lines):
        problems.append("no announcement of md1")
    txt = md_dump(lines, "kern.geom.conftxt")
    xml = md_dump(lines, "kern.geom.confxml")
    if txt is None or xml is None or md_dump(lines, "kern.geom.confdot") is None:
        problems.append("dumps missing")
    else:
        try:
            mesh = ET.fromstring(xml)
            provs = {p.findtext("name"): p for c in mesh.findall("class")
                     for g in c.findall("geom") for p in g.findall("provider")}
            classes = {c.findtext("name") for c in mesh.findall("class")}
            if "MD" not in classes or "md0" not in provs:
                problems.append("confxml without MD or md0")
            elif provs["md0"].findtext("mediasize") != str(MD_IMAGE_SIZE):
                problems.append("confxml md0 mediasize")
            ids = {e.get("id") for e in mesh.iter() if e.get("id")}
            refs = {e.get("ref") for e in mesh.iter() if e.get("ref")}
            if not refs <= ids:
                problems.append("confxml dangling refs")
            if "MBR" in classes:
                # The slices of md0 as sfdisk wrote them.
                for p in parts:
                    n = "md0s%s" % re.search(r"(\d+)$", p["node"]).group(1)
                    if n not in provs or \
                       provs[n].findtext("mediasize") != str(p["size"] * 512):
                        problems.append("confxml slice %s" % n)
        except ET.ParseError as e:
            problems.append("confxml does not parse: %s" % e)
        # The test disk holds the same image: its line, then its slices.
        want = ["0 DISK ktd9 %d 512 hd 0 sc 0" % MD_IMAGE_SIZE]
        got = [l for l in txt.split("\n") if l]
        if got[:1] != want:
            problems.append("conftxt %r" % got[:1])
        if "MBR" in xml:
            for p in parts:
                n = int(re.search(r"(\d+)$", p["node"]).group(1))
                line = "%s ktd9s%d %d 512" % ("1 MBR" if n <= 4 else "2 MBREXT", n,
                                              p["size"] * 512)
                if not any(l.startswith(line) for l in got):
                    problems.append("conftxt without %s" % line)
    os.unlink(img)
    os.unlink(os.path.join(work, "odd.img"))
    if problems:
        print("md: FAILED (%s)" % "; ".join(problems))
        print("\n".join("  | " + l for l in lines[-40:]))
        return False, counted
    print("md: preload, conftxt and confxml as expected")
    return ok, counted


def make_cd9660_tree(top):
    """A source tree for xorriso: files of 0, 2048, 2049 bytes and a larger
    one, a long mixed-case name, a tree deeper than eight levels and
    symbolic links. Returns {path: bytes} of the regular files."""
    import random
    rnd = random.Random(9660)
    files = {"empty": b"", "f2048": bytes(rnd.getrandbits(8) for _ in range(2048)),
             "f2049": bytes(rnd.getrandbits(8) for _ in range(2049)),
             "big.bin": bytes(rnd.getrandbits(8) for _ in range(300 * 1024 + 7)),
             "MixedCase-LongName.text": b"rock ridge names keep their case\n"}
    deep = "/".join("d%d" % i for i in range(1, 11))
    files[deep + "/bottom.txt"] = b"ten levels down\n"
    for path, data in files.items():
        full = os.path.join(top, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
    os.symlink("d1/d2/../d2/./d3", os.path.join(top, "rel"))
    os.symlink("/abs/path/x", os.path.join(top, "abs"))
    return files


def check_cd9660(kernel, work, args):
    import hashlib
    import shutil
    top = os.path.join(work, "cd9660.src")
    shutil.rmtree(top, ignore_errors=True)
    os.makedirs(top)
    files = make_cd9660_tree(top)
    # md0 from xorriso; md1 from makefs where it is installed. The root as
    # listed: the source's names; xorriso's relocation directory carries RE
    # and is not listed, makefs's is.
    names = sorted(os.listdir(top), key=lambda n: n.encode())
    images = [("cd9660.iso", ["xorriso", "-as", "mkisofs", "-R", "-J", "-rr_reloc_dir",
                              "rr_moved", "-V", "KTEST", "-o", os.path.join(work, "cd9660.iso"),
                              top], names)]
    if shutil.which("makefs") or os.path.exists("/usr/sbin/makefs"):
        mf = shutil.which("makefs") or "/usr/sbin/makefs"
        images.append(("cd9660mf.iso", [mf, "-t", "cd9660", "-o", "rockridge,label=KTEST",
                                         os.path.join(work, "cd9660mf.iso"), top],
                       sorted(names + [".rr_moved"], key=lambda n: n.encode())))
    words = ["ktest.select=cd9660_", "ktest.cd9660_files=%d" % len(files),
             "ktest.cd9660_units=%s" % ",".join("md%d" % i for i in range(len(images))),
             "ktest.cd9660_link=rel,d1/d2/../d2/./d3"]
    for i, (_, cmd, listing) in enumerate(images):
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        words.append("ktest.cd9660_ls_md%d=%s" % (i, ",".join(listing)))
    for i, (path, data) in enumerate(sorted(files.items())):
        words.append("ktest.cd9660_f%d=%s,%d,%s" % (i, path, len(data),
                                                    hashlib.sha256(data).hexdigest()))
    initrd = ",".join("%s type=md_image" % os.path.join(work, img) for img, _, _ in images)
    status, lines = boot(kernel, work, ["-m", "128", "-initrd", initrd], " ".join(words),
                         args.timeout)
    ok, counted = check_run("cd9660", status, lines, work)
    shutil.rmtree(top, ignore_errors=True)
    for img, _, _ in images:
        os.unlink(os.path.join(work, img))
    return ok, counted


def check_swap(kernel, work, args):
    """A blank 4 MiB image preloaded as md0 becomes the swap device."""
    img = os.path.join(work, "swap.img")
    with open(img, "wb") as f:
        f.truncate(4 << 20)
    status, lines = boot(kernel, work, ["-m", "128", "-initrd", "swap.img type=md_image"],
                         "ktest.swap=1 ktest.select=swap_", args.timeout)
    os.unlink(img)
    return check_run("swap", status, lines, work)


def check_pageout(kernel, work, args):
    """40 MB of memory and a blank 8 MiB image preloaded as md0 for swap
    (the test kernel with its symbols and the image, rounded up to 4 MB,
    no longer leaves the bootstrap tables room in 32 MB)."""
    img = os.path.join(work, "pageout.img")
    with open(img, "wb") as f:
        f.truncate(8 << 20)
    status, lines = boot(kernel, work, ["-m", "40", "-initrd", "pageout.img type=md_image"],
                         "ktest.pageout=1 ktest.select=pageout_", args.timeout)
    os.unlink(img)
    return check_run("pageout", status, lines, work)


def check_run(name, status, lines, work=None):
    """Checks one boot's console; returns (ok, (passed, failed, skipped))."""
    if work is not None:
        with open(os.path.join(work, name + ".console"), "w") as f:
            f.write("\n".join(lines) + "\n")
    summary = None
    selected = None
    results = {"ok": [], "FAIL": [], "skipped": []}
    for l in lines:
        m = SUMMARY.match(l)
        if m:
            summary = (int(m.group(1)), int(m.group(2)), int(m.group(3) or 0))
        m = START.match(l)
        if m:
            selected = int(m.group(1))
        m = RESULT.match(l)
        if m:
            results[m.group(1)].append(m.group(2))
    counted = tuple(len(results[k]) for k in ("ok", "FAIL", "skipped"))
    names = results["ok"] + results["FAIL"] + results["skipped"]
    panicked = any(l.startswith("panic:") for l in lines)
    problems = []
    if summary is None:
        problems.append("no summary")
    elif summary != counted:
        problems.append("summary %r but %r case lines" % (summary, counted))
    if selected is None:
        problems.append("no case count")
    elif len(names) != selected or len(set(names)) != len(names):
        problems.append("%d cases selected, %d accounted for" %
                        (selected, len(set(names))))
    if counted[1]:
        problems.append("failed cases")
    if counted[0] == 0:
        problems.append("nothing passed")
    if panicked:
        problems.append("panic")
    if status != 1:
        problems.append("exit status %s" % status)
    ok = not problems
    verdict = "ok" if ok else "FAILED"
    print("%s: %s (%d passed, %d failed, %d skipped%s)" % (
        name, verdict, counted[0], counted[1], counted[2],
        "" if ok else "; " + ", ".join(problems)))
    # Failed cases first, so a shortened log still names them.
    if not ok:
        for i, l in enumerate(lines):
            if l.startswith("FAIL "):
                print("\n".join("  > " + c for c in lines[max(0, i - 6):i + 1]))
    for l in lines:
        if l.startswith("skipped "):
            print("  " + l)
    if not ok:
        print("\n".join("  | " + l for l in lines[-60:]))
    return ok, counted


# The date the RTC configurations start QEMU's clock at (-rtc base=).
RTC_BASE = 1709296496
UUID_LINE = re.compile(r"^uuid: (\S+) raw ([0-9a-f]{32}) call (\d+) index (\d+)\s*$")


def check_uuids(name, lines, base):
    """Checks the printed UUIDs with Python's uuid module: text and raw
    bytes agree, version 1, RFC 4122 variant, a multicast (random) node,
    one call's records one tick apart with the same node and sequence, and
    where the date is known, their time near it."""
    import uuid
    calls = {}
    problems = []
    for l in lines:
        m = UUID_LINE.match(l)
        if not m:
            continue
        u = uuid.UUID(bytes_le=bytes.fromhex(m.group(2)))
        calls.setdefault(int(m.group(3)), []).append(u)
        if str(u) != m.group(1):
            problems.append("%s printed for %s" % (m.group(1), u))
        if u.version != 1 or u.variant != uuid.RFC_4122:
            problems.append("%s: version %s, variant %s" % (u, u.version, u.variant))
        if not (u.node >> 40) & 1:
            problems.append("%s: node without the multicast bit" % u)
        if base is not None:
            secs = (u.time - 0x01b21dd213814000) / 1e7
            if not base <= secs < base + 600:
                problems.append("%s: time %.0f, the RTC started at %d" % (u, secs, base))
    for call, us in calls.items():
        for i, u in enumerate(us):
            if (u.time - us[0].time != i or u.node != us[0].node or
                    u.clock_seq != us[0].clock_seq):
                problems.append("call %d: %s does not follow %s" % (call, u, us[0]))
    if any(RESULT.match(l) and "uuid_" in l for l in lines) and not calls:
        problems.append("no UUIDs printed")
    if problems:
        print("%s: UUIDs FAILED: %s" % (name, "; ".join(problems)))
    return not problems


if __name__ == "__main__":
    sys.exit(main())
