#!/usr/bin/env python3
"""The in-kernel debugger driven over the serial console. The test kernel
boots with only the ddb_console case selected, which stops:

1. through debug.kdb.enter: the command table below (search rules, show,
   expressions, variables, editor keys, examine, print, search, write,
   the pager, ps, threads, kill, traces, call, gdb), ended with "c";
2. at a breakpoint the case set on ddb_ktest_target;
4. at kdb_enter: the breakpoint pool's limits and a breakpoint with count
   3, then at its third hit: steps, bt three calls deep, next, until,
   delete, and a counting continue;
5. at kdb_enter after it ("After N instructions"): a hardware watchpoint
   of 8 bytes, then where it fires, and dhwatch;
6. at kdb_enter: a breakpoint with count 3 on the handler of a system
   call a user program makes, then its third call traced through the
   system-call frame;
8. at kdb_enter while that program sleeps in the call: its trace;
9. at kdb_enter: a software watchpoint on a page of its own (read-only
   while the kernel runs), then its deletion;
10. at kdb_enter: a software watchpoint on a word of a malloc'ed block,
   then at the store to it (a store elsewhere on its page does not
   stop), after a store running into a second one, and at kdb_enter
   after: the stored values, and their deletion;
7. at a kernel-mode page fault: a trace through the trap frame, and a
   resume past the faulting load;
11. at a call through a pointer to an unmapped address: the banner's
   instruction cannot be read, the fault's advice is still given, and
   the trace names no function for that address;
3. at secure level 1 without a secure console: call, set and write are
   refused;
12. at kdb_enter: a breakpoint that a long step, then a counting
   continue, arrive at;
13. at kdb_enter: next through a call to an unreadable address stops
   there.

Each row is what is typed and the patterns its answer (the text up to the
next prompt) must hold; every "name+0xoff" ddb prints for a typed address
is checked against the host's nm of the same image. The console stays in
the work directory as ddb.console."""

import argparse
import os
import re
import select
import subprocess
import sys
import time
from patience import patience  # noqa: E402  (boot limits that grow with the load)

QEMU = os.environ.get("KTEST_QEMU", "qemu-system-i386")
PROMPT = b"db> "
MORE = b"--More--\r"


def source_names(kernel):
    """Mangled C++ names -> the source form ddb prints: c++filt's without
    parameters and the unnamed namespace (templates, operators and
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


def nm_table(kernel):
    """Symbol names to addresses, by nm; a C++ name also under its source
    form (source_names)."""
    out = subprocess.run(["nm", kernel], stdout=subprocess.PIPE, check=True,
                         universal_newlines=True).stdout
    shown = source_names(kernel)
    names = {}
    for l in out.splitlines():
        parts = l.split()
        if len(parts) == 3:
            names.setdefault(parts[2], []).append(int(parts[0], 16))
            if parts[2] in shown:
                names.setdefault(shown[parts[2]], []).append(int(parts[0], 16))
    return names


class Console:
    def __init__(self, proc, log):
        self.proc, self.log, self.buf = proc, log, b""

    def read_until(self, marks, timeout):
        """Bytes up to and including the first of marks; None on time-out."""
        deadline = time.monotonic() + timeout
        while True:
            hits = [(self.buf.find(m), m) for m in marks if m in self.buf]
            if hits:
                pos, m = min(hits)
                out, self.buf = self.buf[:pos + len(m)], self.buf[pos + len(m):]
                return out
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            r, _, _ = select.select([self.proc.stdout], [], [], min(left, 0.5))
            if not r:
                if self.proc.poll() is not None:
                    return None
                continue
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return None
            self.log.write(chunk)
            self.buf += chunk

    def type(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()


def line(text):
    return text.encode() + b"\r"


FULL = b"p " + b"1" * 116 + b"2" + b"\x15" + b"p 3\r"   # the 119th rings

# Stop 1: (typed bytes, patterns of the answer, keys for --More--).
STOP1 = [
    (line("sh reg"), [r"\ncs +0x20\r\n", r"\neip +(?P<addr>0x[0-9a-f]+) +(?P<sym>kdb_enter\+0x[0-9a-f]+)\r\n",
                      r"\nefl +0x[0-9a-f]+\r\n", r"\ndr7 +0x[0-9a-f]+\r\n",
                      r"\nkdb_enter\+0x[0-9a-f]+: +"]),
    (line("w"), [r"Nothing written\.\r\n"]),
    (line("s"), [r"\[thread pid \d+ tid \d+ \]\r\nStopped at +kdb_enter\+0x[0-9a-f]+: +"]),
    (line("wa"), [r"\nAmbiguous\r\n"]),
    (line("helpme"), [r"    DDB Quick Help\r\n", r"Type 'c' to continue, 'reset' or 'panic' to restart\.",
                      r"print +p +examine +x +search +set +write"]),
    (line("show"), [r"all +registers +breaks +threads", r"\bpcpu\b", r"\bidt\b"]),
    # Each vector by its handler's symbol: the exceptions, the double
    # fault's task, the 8259A's stubs, the system call.
    (line("show idt"), [r"[\r\n]  0 +Xdiv\r\n", r"[\r\n]  8 +dblfault_handler\r\n", r"[\r\n] 14 +Xpage\r\n",
                        r"[\r\n] 32 +Xatpic_intr0\r\n", r"[\r\n] 47 +Xatpic_intr15\r\n",
                        r"[\r\n]128 +Xint0x80_syscall\r\n"]),
    (line("show all"), [r"\nprocs"]),
    (line("p 0x10 + 0t10"), [r"\n +1a\r\n"]),
    (line("p 10"), [r"\n +10\r\n"]),
    (line("p 7 # 4"), [r"\n +8\r\n"]),
    (line("p 8 # 4"), [r"\n +8\r\n"]),
    (line("p 1 << 0t33"), [r"\n +2\r\n"]),
    (line("p -1 >> 0t28"), [r"\n +f\r\n"]),
    (line("p 5 * -1"), [r"\nSyntax error\r\n"]),
    (line("p 0o9"), [r"\nBad character in number\r\n"]),
    (line("p 1 / 0"), [r"\nDivide by 0\r\n"]),
    (line("p 1 << -1"), [r"\nNegative shift amount\r\n"]),
    (line("p no_such_symbol_here"), [r"\nSymbol not found\r\n"]),
    (line("p $radix"), [r"\n +10\r\n"]),
    (line("set $radix 0t10"), []),
    (line("p/r 10"), [r"\n +10\r\n"]),
    (line("p 0x10"), [r"\n +16\r\n"]),
    (line("set $radix = 16"), []),
    (line("p 10"), [r"\n +10\r\n"]),
    (line("p/x 10"), [r"\n +10\r\n"]),
    (line("set $nosuch 1"), [r"\nUnknown variable\r\n"]),
    (line("set $radix"), [r"\nNo value\r\n"]),
    # Editor keys.
    (b"p 1\x15p 2\r", [r"\n +2\r\n"]),
    (b"p 12\x14\r", [r"\n +21\r\n"]),
    (b"2\x01p \x05\r", [r"\n +2\r\n"]),
    (b"p 5\r", [r"\n +5\r\n"]),
    (b"\x10\r", [r"\n +5\r\n"]),
    (b"p 6\r", [r"\n +6\r\n"]),
    (b"\x10\x10\x0e\r", [r"\n +6\r\n"]),
    (b"p 4\x1b[D3\r", [r"\n +34\r\n"]),
    (FULL, [r"\x07", r"\n +3\r\n"]),
    # Memory.
    (line("x/s ddb_ktest_str"), [r"\nddb_ktest_str: +abc\\012\r\n"]),
    (line("p/a +"), [r"\n(ddb_ktest_str\+0x5)\r\n"]),
    (line("x/bx 0"), [r"\*\*\* error reading from address 0 \*\*\*\r\n"]),
    (line("p/c 41"), [r"\nA\r\n"]),
    (line("p/c 7"), [r"\n\\007\r\n"]),
    (line("p/x 7"), [r"\n +7\r\n"]),
    (line("search/b ddb_ktest_bytes 90 0xff ,10"), []),
    (line("p/a ."), [r"\n(ddb_ktest_bytes\+0x5)\r\n"]),
    (line("search/b ddb_ktest_bytes+6 90 0xff ,10"), []),
    (line("p/a ."), [r"\n(ddb_ktest_bytes\+0x7)\r\n"]),
    (line("search/b ddb_ktest_bytes 77 0xff ,10"), []),
    (line("p/a ."), [r"\n(ddb_ktest_bytes\+0xf)\r\n"]),
    (line("search/q ddb_ktest_bytes 1"), [r"\nBad modifier\r\n"]),
    # A refused search or a write of nothing leaves dot where it was, not
    # at the last address an earlier examine showed.
    (line("x/s ddb_ktest_str"), []),
    (line("p/a ddb_ktest_word"), [r"\n(ddb_ktest_word)\r\n"]),
    (line("search/q ddb_ktest_bytes 1"), [r"\nBad modifier\r\n"]),
    (line("p/a ."), [r"\n(ddb_ktest_word)\r\n"]),
    (line("x/s ddb_ktest_str"), []),
    (line("w/b ddb_ktest_word"), [r"\nNothing written\.\r\n"]),
    (line("p/a ."), [r"\n(ddb_ktest_word)\r\n"]),
    (line("w/b ddb_ktest_patch+1 0xcc"), [r"\n(ddb_ktest_patch\+0x1) + +0x89 += +0xcc\r\n"]),
    (line("w ddb_ktest_word 5a5a"), [r"\n(ddb_ktest_word) + +0x12345678 += + +0x5a5a\r\n"]),
    (line("x/x ddb_ktest_word"), [r"\n(ddb_ktest_word): +5a5a"]),
    (line("x/bx ddb_ktest_bytes,4"), [r"\n(ddb_ktest_bytes): +1 +2 +3 +4"]),
    (line("x/i ddb_ktest_patch"), [r"\n(ddb_ktest_patch): +pushl +%ebp\r\n"]),
    (b"\r", [r"(ddb_ktest_patch\+0x1): +int +\$3\r\n"]),
    # A static C++ function: typed by its table name, shown by its own
    # ...
    (line("p/a _ZL16kdb_sysctl_enterP10sysctl_oidPviP10sysctl_req+4"),
     [r"\n(kdb_sysctl_enter\+0x4)\r\n"]),
    # ... and typed by the name shown, also with its namespace.
    (line("p/a kdb_sysctl_enter+4"), [r"\n(kdb_sysctl_enter\+0x4)\r\n"]),
    (line("p/a ux::sc_sleep"), [r"\n(ux::sc_sleep)\r\n"]),
    (line("p/a elf:ux::sc_sleep+1"), [r"\n(ux::sc_sleep\+0x1)\r\n"]),
    (line("p/a elf:ddb_ktest_word"), [r"\n(ddb_ktest_word)\r\n"]),
    (line("p/a nosuchtable:ddb_ktest_word"), [r"invalid symbol table name"]),
    # Processes and threads.
    (line("ps"), [r"  pid   proc     uid  ppid  pgrp  flag   stat  wmesg    wchan  cmd\r\n",
                  r"\n +{pid} [0-9a-f]+ +0 +0 +0 [0-9a-f]{{7}} \[SLPQ ddbwait 0x[0-9a-f]+\]\[SLP\] ddbsleep\r\n"]),
    # One frame per thread: a sleeping thread's frame (one with arguments:
    # not a thread that never ran) is followed at once by the next thread.
    (line("show threads"), [r"\n +\d+ \(0x[0-9a-f]+\)  \w+\(",
                            r"\n +\d+ \(0x[0-9a-f]+\)  [\w:]+\([0-9a-f][0-9a-f,]*\) at [^\r\n]+\r\n +\d+ \(0x[0-9a-f]+\)  "]),
    (line("thread 99999"), [r"\n99999: invalid thread\r\n"]),
    (line("thread"), [r"\[thread pid \d+ tid \d+ \]\r\nkdb_enter\+0x[0-9a-f]+: +"]),
    (line("kill 200 1"), [r"\nSignal number out of range\r\n"]),
    (line("kill -1 1"), [r"\nSignal number out of range\r\n"]),
    (line("kill 9 77777"), [r"\nCan't find process with pid 77777\r\n"]),
    (line("kill 9"), [r"\nMissing process ID\r\n"]),
    (line("bt 77777"), [r"\nThread 77777 not found\r\n"]),
    (line("bt ,"), [r"\nCount missing\r\n"]),
    (line("p/x 10"), [r"\n +10\r\n"]),
    (line("bt"), [r"Tracing pid \d+ tid \d+ td 0x[0-9a-f]+\r\n",
                  r"\nkdb_enter\([0-9a-f,]*\) at (kdb_enter\+0x[0-9a-f]+)\r\n"]),
    (line("alltrace"), [r"\nTracing command ddbsleep pid {pid} tid \d+ td 0x[0-9a-f]+\r\n\w+\("]),
    (line("watchdog"), []),
    (line("call ddb_ktest_target(2)"), [r"\n= 0xc\r\n"]),
    (line("call"), [r"\nBad function\r\n"]),
    (line("call ddb_ktest_target(1,2,3,4,5,6,7,8,9,0xa,0xb)"), [r"\nToo many arguments \(max 10\)\r\n"]),
    (line("call ddb_ktest_target(1,)"), [r"\nArgument missing\r\n"]),
    # "!" is the call command without its name.
    (line("!strlen(ddb_ktest_str)"), [r"\n= 0x4\r\n"]),
    # The standard syntax's count: a "," with nothing after it.
    (line("x/x ddb_ktest_word,"), [r"\nCount missing\r\n"]),
    (line("x/q"), [r"\n\?\r\n|\n"]),
    (line("show breaks"), [r"\nNo breakpoints set\r\n"]),
    (line("nosuchcmd"), [r"\nNo such command\r\n"]),
    (line(")"), [r"\n\?\r\n"]),
    (line("p <"), [r"\nBad character\r\n"]),
    # Through the kernel's printf: the message buffer gets it too (the
    # case looks).
    (line("w ddb_use_printf 1"), [r"\n(ddb_use_printf) +0 += +0x1\r\n"]),
    (line("x/s ddb_ktest_str"), [r"\nddb_ktest_str:\s+abc\\012"]),
    (line("w ddb_use_printf 0"), []),
    # The pager: 3 lines a page; Enter one more, d half a page, space a
    # page, q ends the listing.
    (line("set $lines 3"), []),
    (line("show all procs"), [r"--More--"], [b"\r", b"d", b" ", b"q"], [4, 1, 1, 3]),
    # The threads' one-frame traces page as one listing.
    (line("show threads"), [r"--More--"], [b"q"], [4]),
    # The PCI listing pages too: QEMU's four functions do not fit in 3.
    (line("show pciregs"), [r"--More--"], [b"q"], [4]),
    (line("set $lines 0t20"), []),
    # One line per function of QEMU's i440FX and PIIX3/PIIX4 (their ids are
    # QEMU's, subsystem 1af4:1100), in list order.
    (line("show pciregs"), [r"\nhostb0@pci0:0:0: +class=0x060000 card=0x11001af4 chip=0x12378086 "
                            r"rev=0x02 hdr=0x00\r\n\w+@pci0:1:0: +class=0x060100 card=0x11001af4 "
                            r"chip=0x70008086 rev=0x00 hdr=0x00\r\n\w+@pci0:1:1: +class=0x010180 "
                            r"card=0x11001af4 chip=0x70108086 rev=0x00 hdr=0x00\r\n\w+@pci0:1:3: "
                            r"+class=0x068000 card=0x11001af4 chip=0x71138086 rev=0x03 hdr=0x00\r\n"]),
]

# What the host's gdb is compared with, just before the switch.
PEER = [
    (line("sh reg"), []),
    (line("x/x ddb_ktest_word"), []),
    (line("x/x ddb_ktest_str"), []),
    (line("gdb"), [r"\nStep to enter the remote GDB backend\.\r\n"]),
]

GDB = os.environ.get("KTEST_GDB", "gdb")
GDB_SESSION = """set pagination off
set confirm off
set remotetimeout 20
target remote 127.0.0.1:{port}
info registers eax ecx edx ebx esp ebp esi edi eip
x/xw &ddb_ktest_word
x/xw &ddb_ktest_str
x/xw $esp
detach"""
REGS = ("eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "eip")

STOP2 = [
    (b"", [r"Breakpoint at +(ddb_ktest_target): +"]),
    (line("show breaks"), [r" Map      Count    Address\r\n\*[0-9a-f]+ +1    (ddb_ktest_target)\r\n"]),
    # Looking at another thread does not change where "c" goes on: past
    # the breakpoint, not into it again.
    (line("thread {tid}"), [r"\[thread pid {pid} tid {tid} \]\r\n"]),
]

# Stop 4 (kdb_enter): the breakpoint pool's limits, then a breakpoint with
# count 3 on the innermost of three calls the case makes three times.
POOL = ([(line("break ddb_ktest_bytes+0t%d" % i), []) for i in range(100)] +
        [(line("break ddb_ktest_bytes+0t100"), [r"\nAll breakpoints used\.\r\nToo many breakpoints\.\r\n"]),
         (line("break ddb_ktest_bytes+0t5"), [r"\nAlready set\.\r\n"])] +
        [(line("delete ddb_ktest_bytes+0t%d" % i), []) for i in range(100)])
STOP4 = [
    (b"", [r"Stopped at +kdb_enter\+0x[0-9a-f]+: +"]),
] + POOL + [
    (line("show breaks"), [r"\nNo breakpoints set\r\n"]),
    (line("break ddb_ktest_target,3"), []),
    (line("show breaks"), [r" Map      Count    Address\r\n\*[0-9a-f]+ +3    (ddb_ktest_target)\r\n"]),
    # One that cannot go into memory is said at each resume, not a panic.
    (line("break 0x100"), []),
]

# The third call: two earlier ones ran to the end (the count passed over
# them), this one has not counted itself yet.
STOP4B = [
    (b"", [r"Cannot set the breakpoint at 0x100\r\n", r"Breakpoint at +(ddb_ktest_target): +pushl +%ebp"]),
    (line("delete 0x100"), []),
    (line("x/x ddb_ktest_calls"), [r":\s+4\r\n"]),
    (line("s"), [r"Stopped at +(ddb_ktest_target\+0x1): +movl +%esp,%ebp"]),
    (line("s"), [r"Stopped at +(ddb_ktest_target\+0x3): "]),
    (line("bt"), [r"\nddb_ktest_target\([0-9a-f,]*\) at (ddb_ktest_target\+0x3)\r\n"
                  r"ddb_ktest_middle\([0-9a-f,]*\) at (ddb_ktest_middle\+0x[0-9a-f]+)\r\n"
                  r"ddb_ktest_outer\([0-9a-f,]*\) at (ddb_ktest_outer\+0x[0-9a-f]+)\r\n"]),
    (line("s/p,2"), [r"\n +(ddb_ktest_target\+0x[0-9a-f]+): +\w+[^\r]*\r\n\[thread pid \d+ tid \d+ \]\r\n"
                     r"Stopped at +(ddb_ktest_target\+0x[0-9a-f]+): "]),
    (line("next"), [r"Stopped at +(ddb_ktest_target\+0x[0-9a-f]+): +ret\b"]),
    (line("until"), [r"Stopped at +(ddb_ktest_middle\+0x[0-9a-f]+): +ret\b"]),
    (line("delete ddb_ktest_target"), []),
    (line("delete ddb_ktest_target"), [r"\nNot set\.\r\n"]),
    (line("show breaks"), [r"\nNo breakpoints set\r\n"]),
]

# Continuing with counting: the next stop says how many instructions ran.
# Then a hardware watchpoint of 8 bytes (two slots) on ddb_ktest_hw.
STOP5 = [
    (b"", [r"After \d+ instructions \(0 loads, 0 stores\),\r\n\[thread pid \d+ tid \d+ \]\r\n"
           r"Stopped at +kdb_enter\+0x[0-9a-f]+: +"]),
    (line("hwatch ddb_ktest_hw,8"), []),
    (line("hwatch ddb_ktest_hw,0t20"), [r"\nhardware watchpoint could not be set\r\n"]),
    (line("watch ddb_ktest_word"), [r"\nCannot write-protect that range\.\r\n"]),
    (line("dwatch ddb_ktest_word"), [r"\nNot set\.\r\n"]),
    (line("show watches"), [r"No watchpoints set\r\n\r\nhardware watchpoints:\r\n"
                            r"  watch    status        type  len     address\r\n"
                            r"  -----  --------  ----------  ---  ----------\r\n"
                            r"  0      enabled        write    4  0x{hw0:08x}\r\n"
                            r"  1      enabled        write    4  0x{hw1:08x}\r\n"
                            r"  2      disabled\r\n  3      disabled\r\n",
                            r"\n  dr0 0x{hw0:08x}\r\n  dr1 0x{hw1:08x}\r\n"]),
]

# The store into the second word stops after the writing instruction.
STOP5B = [
    (b"", [r"Stopped at +(ddb_ktest_hwrite\+0x[0-9a-f]+): "]),
    (line("x/x ddb_ktest_hw+4"), [r":\s+7\r\n"]),
    (line("dhwatch ddb_ktest_hw,8"), []),
    (line("show watches"), [r"\n  0      disabled\r\n  1      disabled\r\n"]),
    # Three bytes take one slot of four; with three slots left, 16 bytes
    # do not fit.
    (line("hwatch ddb_ktest_hw,3"), []),
    (line("hwatch ddb_ktest_bytes,0t16"), [r"\nhardware watchpoint could not be set\r\n"]),
    (line("show watches"), [r"\n  0      enabled        write    4  0x{hw0:08x}\r\n  1      disabled\r\n"
                            r"  2      disabled\r\n  3      disabled\r\n"]),
    (line("dhwatch ddb_ktest_hw,3"), []),
    (line("show watches"), [r"\n  0      disabled\r\n  1      disabled\r\n"]),
]

UX_HANDLER = "_ZN2ux8sc_sleepEP6threadPv"
UX_SHOWN = "ux::sc_sleep"  # as ddb prints it

# Stop 6 (kdb_enter): a breakpoint with count 3 on the handler of the
# system call a user program then makes in a loop.
STOP6 = [
    (b"", [r"Stopped at +kdb_enter\+0x[0-9a-f]+: +"]),
    (line("break %s,3" % UX_HANDLER), []),
]

# Its third call: the trace runs from the handler through the system-call
# frame (decoded with the program's table) and ends at the user frame.
SYSCALL_SEP = (r"--- syscall \(1, ddb ux, (%s)\), eip = 0xbf400e[0-9a-f]{{2}}, "
               r"esp = 0xbf401[0-9a-f]{{3}}, ebp = (?:0x[0-9a-f]+|0) ---\r\n" % UX_SHOWN)
STOP6B = [
    (b"", [r"Breakpoint at +(%s): " % UX_SHOWN]),
    (line("bt"), [r"\n(%s)\([0-9a-f,]*\) at (%s)\r\n" % (UX_SHOWN, UX_SHOWN) +
                  r"(Xint0x80_syscall)\(\) at (Xint0x80_syscall\+0x[0-9a-f]+)\r\n" + SYSCALL_SEP +
                  r"db> $"]),
    (line("delete %s" % UX_HANDLER), []),
]

# The program's thread asleep in the call, traced from its saved context.
STOP8 = [
    (b"", [r"Stopped at +kdb_enter\+0x[0-9a-f]+: +"]),
    (line("bt {uxpid}"), [r"Tracing pid {uxpid} tid \d+ td 0x[0-9a-f]+\r\n",
                          r"\n(tsleep|msleep)\([0-9a-f,]*\) at ((tsleep|msleep)\+0x[0-9a-f]+)\r\n",
                          r"\n(%s)\([0-9a-f,]*\) at (%s\+0x[0-9a-f]+)\r\n" % (UX_SHOWN, UX_SHOWN) +
                          r"(syscall)\([0-9a-f,]*\) at (syscall\+0x[0-9a-f]+)\r\n"
                          r"(Xint0x80_syscall)\(\) at (Xint0x80_syscall\+0x[0-9a-f]+)\r\n" + SYSCALL_SEP]),
]

# Stop 9: a software watchpoint on a page of its own, listed; the case
# sees the page read-only while the kernel runs.
STOP9 = [
    (b"", [r"Stopped at +kdb_enter\+0x[0-9a-f]+: +"]),
    (line("watch *ddb_ktest_heap"), []),
    (line("watch *ddb_ktest_heap"), [r"\nAlready set\.\r\n"]),
    (line("show watches"), [r"\n Map        Address  Size\r\n\*[0-9a-fx]+ +{heap:x}  4\r\n\r\nhardware watchpoints:"]),
]
# Its deletion: an address past its range is not in it.
STOP9B = [
    (b"", [r"Stopped at +kdb_enter\+0x[0-9a-f]+: +"]),
    (line("dwatch *ddb_ktest_heap+4"), [r"\nNot set\.\r\n"]),
    (line("dwatch *ddb_ktest_heap+3"), []),
    (line("show watches"), [r"\nNo watchpoints set\r\n"]),
]

# Stop 10: a software watchpoint on a malloc'ed word; the store to it
# stops at the writing instruction before it lands.
STOP10 = [
    (b"", [r"Stopped at +kdb_enter\+0x[0-9a-f]+: +"]),
    (line("watch *ddb_ktest_wvar"), []),
    (line("show watches"), [r"\n Map        Address  Size\r\n\*[0-9a-fx]+ +{heap:x}  4\r\n"]),
    (line("watch *ddb_ktest_wvar+0t64"), []),
]
STOP10B = [
    (b"", [r"Stopped at +(ddb_ktest_wstore\+0x[0-9a-f]+): +movl +%\w+,\(%\w+\)"]),
    (line("x/x *ddb_ktest_wvar"), [r"\n[^\r\n]*:\s+0\r\n"]),
    (line("x/x *ddb_ktest_wvar+0t128"), [r"\n[^\r\n]*:\s+7\r\n"]),
]
# A 4-byte store two bytes below the second range: the stop is after it.
STOP10D = [
    (b"", [r"Stopped at +(ddb_ktest_wstore\+0x[0-9a-f]+): +(?!movl)\w"]),
    (line("x/x *ddb_ktest_wvar+0t64"), [r"\n[^\r\n]*:\s+ffff\r\n"]),
]
STOP10C = [
    (b"", [r"Stopped at +kdb_enter\+0x[0-9a-f]+: +"]),
    (line("x/x *ddb_ktest_wvar"), [r"\n[^\r\n]*:\s+1234\r\n"]),
    (line("dwatch *ddb_ktest_wvar"), []),
    (line("dwatch *ddb_ktest_wvar+0t65"), []),
    (line("show watches"), [r"\nNo watchpoints set\r\n"]),
]

# A page fault in kernel mode: the trace of the debugger's own context
# runs through the trap frame to the faulting function.
STOP7 = [
    (b"", [r"Stopped at +(ddb_ktest_fault\+0x3): +movl +0x10,%eax"]),
    (line("call db_trace_self"), [r"\ncalltrap\(\) at (calltrap\+0x[0-9a-f]+)\r\n"
                                  r"--- trap 0xc, eip = 0x(?P<addr>[0-9a-f]+), esp = 0x[0-9a-f]+, ebp = 0x[0-9a-f]+ ---\r\n"
                                  r"ddb_ktest_fault\([0-9a-f,]*\) at (?P<sym>ddb_ktest_fault\+0x3)\r\n"]),
    (line("set $eip ddb_ktest_fault_resume"), []),
]

# The instruction of a fault at an unreadable address: the error takes
# its place and the advice for a fault follows.
STOP11 = [
    (b"", [r"Stopped at +0xdeadc0de: +\*\*\* error reading from address deadc0de \*\*\*\r\n"
           r"A fault: \"c\" runs the faulting instruction again"]),
    # No symbol that far below names the frame.
    (line("bt"), [r"\n\?\?\([0-9a-f,]*\) at 0xdeadc0de\r\n"]),
    (line("set $eip ddb_ktest_badcall_resume"), []),
]

STOP3 = [
    (b"", [r"Stopped at +kdb_enter\+0x[0-9a-f]+: +"]),
    (line("call ddb_ktest_target(1)"), [r"\nError: call disabled in secure mode\r\n"]),
    (line("set $radix 10"), [r"\nError: set disabled in secure mode\r\n"]),
    (line("w ddb_ktest_word 1"), [r"\nError: write disabled in secure mode\r\n"]),
    (line("x/x ddb_ktest_word"), [r"5a5a"]),
]

# Stop 12 (kdb_enter): steps and a counted run keep the breakpoints out
# of memory, yet stop at one they arrive at: a long step into the first
# call, a counting continue to the second.
STOP12 = [
    (b"", [r"Stopped at +kdb_enter\+0x[0-9a-f]+: +"]),
    (line("break ddb_ktest_target"), []),
    (line("s,0t100000"), [r"\[thread pid \d+ tid \d+ \]\r\nBreakpoint at +(ddb_ktest_target): +pushl +%ebp"]),
    (line("x/x ddb_ktest_calls"), [r":\s+5\r\n"]),
    (line("c/c"), [r"After \d+ instructions \(0 loads, 0 stores\),\r\n\[thread pid \d+ tid \d+ \]\r\n"
                   r"Breakpoint at +(ddb_ktest_target): +pushl +%ebp"]),
    (line("x/x ddb_ktest_calls"), [r":\s+6\r\n"]),
    (line("delete ddb_ktest_target"), []),
]

# Stop 13 (kdb_enter): next from the start of ddb_ktest_badcall steps
# the call into an address that cannot be read, and stops there.
STOP13 = [
    (b"", [r"Stopped at +kdb_enter\+0x[0-9a-f]+: +"]),
    (line("break ddb_ktest_badcall"), []),
    (line("c"), [r"Breakpoint at +(ddb_ktest_badcall): +pushl +%ebp"]),
    (line("next"), [r"Stopped at +0xdeadc0de: +\*\*\* error reading from address deadc0de \*\*\*\r\n"]),
    (line("set $eip ddb_ktest_badcall_resume"), []),
    (line("delete ddb_ktest_badcall"), []),
]

SYM = re.compile(r"^([A-Za-z_][\w.]*(?:::[A-Za-z_][\w.]*)*)(?:\+0x([0-9a-f]+))?$")


def check_sym(names, addrs, text, want):
    """A printed "name+0xoff" against nm: the name is a symbol, no other
    symbol lies nearer below the address, and (want given) the address is
    want."""
    m = SYM.match(text)
    if not m or m.group(1) not in names:
        return "%r is not a symbol of nm" % text
    off = int(m.group(2) or "0", 16)
    if want is not None and not any(a + off == want for a in names[m.group(1)]):
        return "%r is not %#x by nm" % (text, want)
    for a in names[m.group(1)]:
        if not any(a < b <= a + off for b in addrs):
            return None
    return "%r: nm has a nearer symbol" % text


def run_rows(con, rows, names, addrs, problems, pid, stop, texts=None, uxpid=-1, heap=-1, tid=-1):
    hw = names.get("ddb_ktest_hw", [0])[0]
    for row in rows:
        typed, pats = row[0], row[1]
        keys = list(row[2]) if len(row) > 2 else []
        pages = list(row[3]) if len(row) > 3 else None
        if typed:
            con.type(typed.replace(b"{uxpid}", str(uxpid).encode()).replace(b"{tid}", str(tid).encode()))
        out = b""
        lines = []
        while True:
            part = con.read_until([PROMPT, MORE], 60 if typed else 300)
            if part is None:
                problems.append("stop %d: no prompt after %r" % (stop, typed))
                return False
            out += part
            lines.append(part.count(b"\n"))
            if part.endswith(PROMPT):
                break
            con.type(keys.pop(0) if keys else b" ")
        mores = len(lines) - 1
        if pages is not None and lines[:len(pages)] != pages:
            problems.append("stop %d: %r: pages of %r lines, not %r" % (stop, typed, lines, pages))
        text = out.decode("latin-1")
        if texts is not None:
            texts.append(text)
        if keys:
            problems.append("stop %d: %r: only %d pager prompts" % (stop, typed, mores))
        for p in pats:
            m = re.search(p.format(pid=pid, hw0=hw, hw1=hw + 4, uxpid=uxpid, heap=heap, tid=tid), text)
            if m is None:
                problems.append("stop %d: %r: no /%s/ in %r" % (stop, typed, p, text[-400:]))
                continue
            gd = m.groupdict()
            syms = [gd["sym"]] if "sym" in gd else [g for g in m.groups() if g]
            want = int(gd["addr"], 16) if gd.get("addr") else None
            for g in syms:
                bad = check_sym(names, addrs, g, want)
                if bad:
                    problems.append("stop %d: %r: %s" % (stop, typed, bad))
    return True


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ddb_regs(text):
    """Register name -> value from the lines of show registers."""
    regs = {}
    for m in re.finditer(r"\n(\w+) +(0x[0-9a-f]+|0)\b", text):
        regs[m.group(1)] = int(m.group(2), 16)
    return regs


def ddb_word(text):
    m = re.search(r":\s+([0-9a-f]+)\s*\r\n", text)
    return int(m.group(1), 16) if m else None


def gdb_peer(kernel, port, work, texts, problems):
    """The host's gdb reads the stop the step into the remote stub made:
    the registers ddb showed, but for what the one instruction stepped
    over changed (a call: %esp one word lower, holding the address after
    the call), and the same words."""
    argv = [GDB, "-nx", "-batch"]
    for c in GDB_SESSION.format(port=port).splitlines():
        argv += ["-ex", c]
    try:
        out = subprocess.run(argv + [kernel], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, timeout=120).stdout.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        problems.append("gdb timed out")
        return
    with open(os.path.join(work, "ddb-gdb.transcript"), "w") as f:
        f.write(out)
    regs = ddb_regs(texts[0])
    gregs = {m.group(1): int(m.group(2), 16)
             for m in re.finditer(r"^(\w+)\s+(0x[0-9a-f]+)", out, re.M)}
    m = re.search(r"\n0x[0-9a-f]+:\s+(0x[0-9a-f]+)\s*\n\[Inferior", out)
    top = int(m.group(1), 16) if m else None
    call = regs.get("esp") is not None and gregs.get("esp") == regs["esp"] - 4
    for r in REGS:
        if r not in regs or r not in gregs:
            problems.append("gdb peer: no %s (ddb %r, gdb %r)" % (r, regs.get(r), gregs.get(r)))
        elif r == "eip" and call:
            if top != regs[r] + 5:
                problems.append("gdb peer: the call from %#x left %r on the stack" % (regs[r], top))
        elif r == "eip":
            if not 0 < gregs[r] - regs[r] < 16:
                problems.append("gdb peer: eip %#x after the step from %#x" % (gregs[r], regs[r]))
        elif r != "esp" or not call:
            if gregs[r] != regs[r]:
                problems.append("gdb peer: %s is %#x to gdb, %#x to ddb" % (r, gregs[r], regs[r]))
    words = [int(m.group(1), 16) for m in
             re.finditer(r"<ddb_ktest_\w+>:\s+(0x[0-9a-f]+)", out)]
    mine = [ddb_word(texts[1]), ddb_word(texts[2])]
    if words != mine:
        problems.append("gdb peer: words %r, ddb %r" % (words, mine))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=patience(120))
    args = ap.parse_args()
    kernel = os.path.abspath(args.kernel)
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    names = nm_table(kernel)
    addrs = sorted(set(a for v in names.values() for a in v))

    port = free_port()
    cmd = [QEMU, "-M", "pc", "-display", "none", "-serial", "stdio",
           "-serial", "tcp:127.0.0.1:%d,server,nowait" % port,
           "-monitor", "none", "-no-reboot", "-nodefaults", "-m", "64",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", kernel, "-append", "ktest.select=ddb_console ktest.ddb=1"]
    problems = []
    with open(os.path.join(work, "ddb.console"), "wb") as log:
        proc = subprocess.Popen(cmd, cwd=work, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, stdin=subprocess.PIPE)
        con = Console(proc, log)
        try:
            head = con.read_until([b"ddb-ktest: stop 1 sleeper pid "], args.timeout)
            pidline = con.read_until([b"\n"], args.timeout) if head else None
            pid = int(pidline.strip()) if pidline else -1
            ok = pid >= 0 and con.read_until([PROMPT], args.timeout) is not None
            if not ok:
                problems.append("no first stop")
            # (stop, whether the case prints a mark first, rows, how to go on)
            stops = ((1, False, STOP1, None), (2, True, STOP2, b"c\r"), (4, True, STOP4, b"c\r"),
                     (4, False, STOP4B, b"c/c\r"), (5, False, STOP5, b"c\r"),
                     (5, False, STOP5B, b"c\r"), (6, True, STOP6, b"c\r"), (6, False, STOP6B, b"c\r"),
                     (8, True, STOP8, b"c\r"), (9, True, STOP9, b"c\r"), (9, False, STOP9B, b"c\r"),
                     (10, True, STOP10, b"c\r"), (10, False, STOP10B, b"c\r"),
                     (10, False, STOP10D, b"c\r"), (10, False, STOP10C, b"c\r"),
                     (7, True, STOP7, b"c\r"), (11, True, STOP11, b"c\r"),
                     (3, True, STOP3, b"c\r"), (12, True, STOP12, b"c\r"),
                     (13, True, STOP13, b"c\r"))
            uxpid = heap = tid = -1
            for n, mark, rows, go in stops:
                if not ok:
                    break
                if mark and con.read_until([b"ddb-ktest: stop %d" % n], args.timeout) is None:
                    problems.append("no stop %d" % n)
                    break
                if n == 2:
                    m = re.match(rb" sleeper tid (\d+)", con.read_until([b"\n"], args.timeout) or b"")
                    tid = int(m.group(1)) if m else -1
                if n == 8:
                    m = re.match(rb" ux pid (\d+)", con.read_until([b"\n"], args.timeout) or b"")
                    uxpid = int(m.group(1)) if m else -1
                if n in (9, 10) and mark:
                    m = re.match(rb" (?:heap|var) 0x([0-9a-f]+)", con.read_until([b"\n"], args.timeout) or b"")
                    heap = int(m.group(1), 16) if m else -1
                ok = run_rows(con, rows, names, addrs, problems, pid, n, uxpid=uxpid, heap=heap, tid=tid)
                if ok and n == 1:
                    texts = []
                    ok = run_rows(con, PEER, names, addrs, problems, pid, n, texts)
                    if ok:
                        con.type(b"s\r")
                        if con.read_until([b"s\r\n"], args.timeout) is None:
                            problems.append("no step into the remote stub")
                        else:
                            time.sleep(0.5)
                            gdb_peer(kernel, port, work, texts, problems)
                elif ok:
                    con.type(go)
            tail = con.read_until([b"passed, "], args.timeout) if ok else None
            if tail is None:
                problems.append("no summary")
            rest = con.read_until([b"\n"], 10) or b""
            if tail is not None and b"ok ddb_console" not in tail:
                problems.append("ddb_console did not pass")
            if tail is not None and not (tail + rest).endswith(b"1 passed, 0 failed\r\n") \
                    and b"1 passed, 0 failed" not in tail + rest:
                problems.append("summary is not 1 passed, 0 failed")
        finally:
            if proc.poll() is None:
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
    if problems:
        print("ddb_console: FAILED")
        for p in problems:
            print("  " + p)
        return 1
    print("ddb_console: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
