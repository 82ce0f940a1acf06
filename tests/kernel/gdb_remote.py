#!/usr/bin/env python3
"""The host's own gdb drives the kernel's remote-debugger stub over the
second serial port. The test kernel boots with -g (the stub is the
debugger) and runs only the gdb_remote case, which moves the debug port to
the second UART (the compiled-in hints put it on the console's) and stops
twice:

1. "gdb remote session": gdb attaches, reads the registers (%eip inside
   kdb_enter), the version banner and an unmapped address, writes a
   variable, sets a breakpoint on a function the case calls next,
   continues, stops there and detaches.
2. "gdb secure session", at secure level 1 without a secure console:
   gdb's memory write and its jump are refused, reading still works.

The case itself checks what gdb left behind; this script checks what gdb
printed. Consoles and gdb transcripts stay in the work directory."""

import argparse
import os
import re
import select
import socket
import subprocess
import sys
import time
from patience import patience  # noqa: E402  (boot limits that grow with the load)

QEMU = os.environ.get("KTEST_QEMU", "qemu-system-i386")
GDB = os.environ.get("KTEST_GDB", "gdb")
SUMMARY = re.compile(r"^(\d+) passed, (\d+) failed(?:, (\d+) skipped)?\s*$")

SESSION1 = """
set pagination off
set confirm off
set remotetimeout 20
target remote 127.0.0.1:{port}
info registers eip
x/s version
x/x 0
set var gdb_ktest_poke = 0x5eed
print/x gdb_ktest_poke
break gdb_ktest_target
continue
info registers eip
detach
"""

SESSION2 = """
set pagination off
set confirm off
set remotetimeout 20
target remote 127.0.0.1:{port}
print/x gdb_ktest_poke
set var gdb_ktest_poke = 1
jump gdb_ktest_target
print/x gdb_ktest_poke
detach
"""

# What each transcript must hold, in order.
EXPECT1 = [r"eip\s+0x[0-9a-f]+\s+0x[0-9a-f]+ <kdb_enter[^+>]*\+\d+>",
           r'0x[0-9a-f]+ <version>:\s+"Kestova ',
           r"Cannot access memory at address 0x0",
           r"\$1 = 0x5eed",
           r"Breakpoint 1 at 0x[0-9a-f]+",
           r"Breakpoint 1, (0x[0-9a-f]+ in )?gdb_ktest_target",
           r"eip\s+0x[0-9a-f]+\s+0x[0-9a-f]+ <gdb_ktest_target[^+>]*>",
           r"\(Remote target\) detached"]
EXPECT2 = [r"\$1 = 0x5eed",
           r"Cannot access memory at address 0x[0-9a-f]+",
           r"(Could not write register|remote failure reply 'E01')",
           r"\$2 = 0x5eed",
           r"\(Remote target\) detached"]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Console:
    """QEMU's first serial port, read line by line."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self.buf = b""

    def wait_for(self, text, timeout):
        """Reads until a line holds text; False on time-out or exit."""
        deadline = time.monotonic() + timeout
        start = 0
        while True:
            for l in self.lines[start:]:
                if text in l:
                    return True
            start = len(self.lines)
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            r, _, _ = select.select([self.proc.stdout], [], [], min(left, 0.5))
            if not r:
                if self.proc.poll() is not None:
                    return False
                continue
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return False
            self.buf += chunk
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                self.lines.append(line.decode("utf-8", "replace").rstrip("\r"))


def run_gdb(kernel, script, port, work, name, timeout):
    # One -ex per command: an expected error does not end the session.
    cmds = [c for c in script.format(port=port).splitlines() if c.strip()]
    argv = [GDB, "-nx", "-batch"]
    for c in cmds:
        argv += ["-ex", c]
    with open(os.path.join(work, name + ".gdb"), "w") as f:
        f.write("\n".join(cmds) + "\n")
    try:
        out = subprocess.run(argv + [kernel],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, timeout=timeout).stdout
        text = out.decode("utf-8", "replace")
    except subprocess.TimeoutExpired as e:
        text = (e.stdout or b"").decode("utf-8", "replace") + "\ngdb_remote.py: gdb timed out\n"
    with open(os.path.join(work, name + ".transcript"), "w") as f:
        f.write(text)
    return text


def check_in_order(name, text, patterns):
    pos, problems = 0, []
    for p in patterns:
        m = re.compile(p).search(text, pos)
        if m is None:
            problems.append("%s: missing /%s/" % (name, p))
        else:
            pos = m.end()
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=patience(120))
    args = ap.parse_args()
    kernel = os.path.abspath(args.kernel)
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)

    port = free_port()
    append = "-g ktest.gdb=1 ktest.select=gdb_remote"
    cmd = [QEMU, "-M", "pc", "-display", "none", "-serial", "stdio",
           "-serial", "tcp:127.0.0.1:%d,server,nowait" % port,
           "-monitor", "none", "-no-reboot", "-nodefaults", "-m", "64",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", kernel, "-append", append]
    proc = subprocess.Popen(cmd, cwd=work, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    con = Console(proc)
    problems = []
    try:
        for name, stop, script, expect in (
                ("session1", "KDB: enter: gdb remote session", SESSION1, EXPECT1),
                ("session2", "KDB: enter: gdb secure session", SESSION2, EXPECT2)):
            if not con.wait_for(stop, args.timeout):
                problems.append("no stop %r" % stop)
                break
            text = run_gdb(kernel, script, port, work, name, args.timeout)
            found = check_in_order(name, text, expect)
            if found:
                problems += found
                print("\n".join("  %s| %s" % (name, l) for l in text.splitlines()[-40:]))
        if not problems and not con.wait_for("passed,", args.timeout):
            problems.append("no summary")
    finally:
        if proc.poll() is None:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        con.wait_for("\0", 0.1)
        with open(os.path.join(work, "gdb.console"), "w") as f:
            f.write("\n".join(con.lines) + "\n")

    lines = con.lines
    for want in ("GDB: debug ports: sio", "GDB: current port: sio",
                 "KDB: current backend: gdb"):
        if not any(want in l for l in lines):
            problems.append("no line %r" % want)
    if not any(l.startswith("ok gdb_remote") for l in lines):
        problems.append("gdb_remote did not pass")
    if any(l.startswith("panic:") for l in lines):
        problems.append("panic")
    summaries = [SUMMARY.match(l) for l in lines if SUMMARY.match(l)]
    if not summaries or summaries[-1].group(1) != "1" or summaries[-1].group(2) != "0":
        problems.append("summary is not 1 passed, 0 failed")
    if problems:
        print("gdb_remote: FAILED (%s)" % "; ".join(problems))
        print("\n".join("  | " + l for l in lines[-40:]))
        return 1
    print("gdb_remote: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
