#!/usr/bin/env python3
"""tools/boot.sh --gdb: first the in-kernel debugger at the shell, then
the host's gdb through QEMU's stub. "sysctl debug.kdb.enter=1" stops at
ddb, whose counting continue ("c/c") steps the kernel back to the shell,
which answers (the user programs it returns to live on). Then gdb
attaches with the command boot.sh prints. gdb reads the
kernel's version text and its ostype; stops in the clock interrupt and
unwinds through the interrupt stub into the function it interrupted; sets
a breakpoint on the reboot system call and continues; "reboot" typed at
the shell stops there; gdb's backtrace goes through the system-call stub
and ends at the user program's %eip; gdb detaches, and the reboot goes on
to end QEMU. The console and gdb's transcript stay in the work
directory."""

import argparse
import os
import pty
import re
import select
import shlex
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
from gdb_remote import check_in_order  # noqa: E402  (the kernel stub test's driver)
from patience import patience  # noqa: E402  (boot limits that grow with the load)

GDB = os.environ.get("KTEST_GDB", "gdb")
EXPECT = [r'0x[0-9a-f]+ <version>:\s+"Kestova ',
          # An array, or (typed from an "extern char ostype[]") its address.
          r'\$1 = (0x[0-9a-f]+ <ostype> )?"TARNO"',
          r"Breakpoint 1, (0x[0-9a-f]+ in )?hardclock \(",
          # The stub's frame, then the interrupted function with its source
          # line (a wrong unwind lands on data or on no symbol at all).
          r"\n#\d+ +0x[0-9a-f]+ in X\w+ \(\) at [^\n]*\n"
          r"#\d+ +0x[0-9a-f]+ in \w+ \([^\n]*\) at [^\n]*:\d+\n",
          r"Breakpoint 2 at 0x[0-9a-f]+",
          r"Breakpoint 2, (0x[0-9a-f]+ in )?reboot \(",
          r"#1 .* in syscall ",
          r"#2 .* in Xint0x80_syscall \(\)",
          # The user program's %eip, and there the backtrace ends.
          r"#3 +0x0*8[0-9a-f]{6} in \?\? \(\)\n(?!#)",
          r"\[Inferior 1 \(process \d+\) detached\]|\(Remote target\) detached"]
# What a backtrace that lost its way prints.
NOT_EXPECTED = [r"Backtrace stopped", r"0x0+ in \?\?"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Reader(threading.Thread):
    """Collects what a pipe delivers; wait_for() looks for a text."""

    def __init__(self, pipe, log):
        super().__init__(daemon=True)
        self.pipe, self.log, self.data = pipe, log, b""
        self.cv = threading.Condition()
        self.start()

    def run(self):
        while True:
            try:
                chunk = os.read(self.pipe.fileno(), 65536)
            except OSError:  # a terminal whose other end closed
                chunk = b""
            if not chunk:
                break
            self.log.write(chunk)
            self.log.flush()
            with self.cv:
                self.data += chunk
                self.cv.notify_all()
        with self.cv:
            self.cv.notify_all()

    def wait_for(self, pattern, seconds):
        deadline = time.monotonic() + seconds
        with self.cv:
            while True:
                m = re.search(pattern, self.data)
                if m:
                    return m
                left = deadline - time.monotonic()
                if left <= 0 or not self.is_alive():
                    return None
                self.cv.wait(min(left, 0.5))


def ddb_steps_back_to_the_shell(boot, con):
    """c/c single-steps the kernel through the system call's return: the
    shell that made the call, and init, go on; nothing stops again."""
    def typed(line):
        boot.stdin.write(line.encode() + b"\r")
        boot.stdin.flush()
    start = len(con.data)
    typed("sysctl debug.kdb.enter=1")
    if con.wait_for(rb"\ndb> ", 60) is None:
        return ["ddb: no db> prompt"]
    typed("c/c")
    typed("echo ali\"\"ve42")
    if con.wait_for(rb"alive42\r?\n", 120) is None:
        return ["ddb: the shell did not answer after c/c: %r" % con.data[start:][-600:]]
    typed("echo aga\"\"in42")
    con.wait_for(rb"again42\r?\n", 60)
    after = con.data[start:]
    bad = [p for p in (rb"died", rb"\npanic:", rb"signal 5", rb"db> echo") if re.search(p, after)]
    if after.count(b"db> ") != 1 or bad:
        return ["ddb: after c/c %r in %r" % (bad, after[-600:])]
    return []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--boot", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=patience(180))
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    port = free_port()
    boot = subprocess.Popen([a.boot, "--no-build", "--no-disk", "--kernel", a.kernel,
                             "--image", a.image, "--sio1-port", str(free_port()),
                             "--gdb=%d" % port],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    con = Reader(boot.stdout, open(os.path.join(a.work, "gdb-boot.console"), "wb"))
    problems, gdb = [], None
    try:
        # boot.sh prints the command once it holds the port lock, which
        # other boots on the machine hold until their QEMU listens.
        m = con.wait_for(rb"\n  (gdb -ex .*)\r?\n", a.timeout)
        if m is None:
            problems.append("boot.sh printed no gdb command")
            raise StopIteration
        argv = shlex.split(m.group(1).decode())
        if con.wait_for(rb"\n# ", a.timeout) is None:
            problems.append("no shell prompt")
            raise StopIteration
        problems += ddb_steps_back_to_the_shell(boot, con)
        cmds = ["set pagination off", "set confirm off", "set style enabled off",
                "set width 0", "x/s version", "print ostype",
                # A tick that came in user mode has a user address under
                # the stub's frame: stop only at one from the kernel.
                "break hardclock if (frame->tf_cs & 3) == 0", "continue", "bt", "delete 1",
                "break *reboot", "continue", "bt", "detach"]
        argv = argv[:1] + ["-nx", "-batch"] + argv[1:-1] + \
            [x for c in cmds for x in ("-ex", c)] + argv[-1:]
        # A terminal for gdb's output: to a pipe it would hold back
        # "Continuing." until it ends.
        master, slave = pty.openpty()
        gdb = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
        os.close(slave)
        out = Reader(os.fdopen(master, "rb", buffering=0),
                     open(os.path.join(a.work, "gdb.transcript"), "wb"))
        # gdb -batch does not say "Continuing."; what is typed before the
        # machine runs again waits in the serial port's receive queue.
        if out.wait_for(rb"Breakpoint 2 at ", a.timeout) is None:
            problems.append("gdb set no breakpoint")
            raise StopIteration
        time.sleep(1)
        boot.stdin.write(b"reboot\r")
        boot.stdin.flush()
        try:
            gdb.wait(timeout=a.timeout)
        except subprocess.TimeoutExpired:
            problems.append("gdb did not stop at the breakpoint")
            raise StopIteration
        out.join(5)
        text = out.data.decode("utf-8", "replace").replace("\r\n", "\n")
        problems += check_in_order("gdb", text, EXPECT)
        problems += ["gdb: /%s/ in %r" % (p, m.group(0)) for p in NOT_EXPECTED
                     for m in [re.search(p + r"[^\n]*", text)] if m]
        if con.wait_for(rb"Rebooting\.\.\.", 120) is None:
            problems.append("the reboot did not go on after gdb detached")
        try:
            if boot.wait(timeout=60) != 0:
                problems.append("QEMU exit status %s" % boot.returncode)
        except subprocess.TimeoutExpired:
            problems.append("QEMU did not end")
    except StopIteration:
        pass
    finally:
        for p in (gdb, boot):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
    if problems:
        print("boot_gdb: FAILED (%s)" % "; ".join(problems))
        print(con.data.decode("utf-8", "replace")[-2000:])
        if gdb is not None:
            print("gdb's transcript:")
            print(out.data.decode("utf-8", "replace")[-3000:])
        return 1
    print("boot_gdb: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
