#!/usr/bin/env python3
"""The host's gdb reaches the kernel's remote-debugger stub on the port the
compiled-in hints give it: sio0, the console's own line. The test kernel
boots with -g and runs only the gdb_console case, which stops once. The
console is a TCP socket: this script reads it up to the stop, leaves it,
and gdb attaches to the same socket, reads %eip, writes a variable and
detaches; the case then checks the write and that ddb is the debugger
again, and the kernel ends QEMU through its debug-exit port (status 1 when
every case passed)."""

import argparse
import os
import socket
import subprocess
import sys
import time
from patience import patience  # noqa: E402  (boot limits that grow with the load)

QEMU = os.environ.get("KTEST_QEMU", "qemu-system-i386")
GDB = os.environ.get("KTEST_GDB", "gdb")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=patience(180))
    args = ap.parse_args()
    kernel = os.path.abspath(args.kernel)
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    port = free_port()
    cmd = [QEMU, "-M", "pc", "-display", "none",
           "-serial", "tcp:127.0.0.1:%d,server=on,wait=on" % port,
           "-monitor", "none", "-no-reboot", "-nodefaults", "-m", "64",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", kernel, "-append", "-g ktest.gdbcons=1 ktest.select=gdb_console"]
    proc = subprocess.Popen(cmd, cwd=work, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    problems, text, seen = [], "", b""
    try:
        con = None
        end = time.time() + 10
        while con is None and time.time() < end:
            try:
                con = socket.create_connection(("127.0.0.1", port), timeout=1)
            except OSError:
                time.sleep(0.1)
        if con is None:
            problems.append("no console socket")
        else:
            # The stop reply follows the stop's banner on the same line.
            end = time.time() + args.timeout
            while b"$T" not in seen.split(b"KDB: enter: gdb console session", 1)[-1] \
                    or b"KDB: enter: gdb console session" not in seen:
                con.settimeout(max(0.1, end - time.time()))
                try:
                    d = con.recv(4096)
                except socket.timeout:
                    d = b""
                if not d:
                    break
                seen += d
            con.close()
            if b"KDB: enter: gdb console session" not in seen:
                problems.append("no stop")
            else:
                argv = [GDB, "-nx", "-batch", "-ex", "set remotetimeout 20",
                        "-ex", "target remote 127.0.0.1:%d" % port,
                        "-ex", "p/x $eip", "-ex", "info symbol $eip",
                        "-ex", "set var gdb_console_poke = 0x600d",
                        "-ex", "p/x gdb_console_poke", "-ex", "detach", kernel]
                try:
                    text = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                          stdin=subprocess.DEVNULL,
                                          timeout=args.timeout).stdout.decode("utf-8", "replace")
                except subprocess.TimeoutExpired:
                    problems.append("gdb timed out")
                for want in ("kdb_enter + ", "= 0x600d", "detached"):
                    if want not in text:
                        problems.append("gdb printed no %r" % want)
        try:
            rc = proc.wait(timeout=args.timeout)
        except subprocess.TimeoutExpired:
            rc = None
            problems.append("the kernel did not end")
        if rc is not None and rc != 1:
            problems.append("the kernel ended with %d, not 1 (every case passed)" % rc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        with open(os.path.join(work, "gdb_console.console"), "wb") as f:
            f.write(seen)
        with open(os.path.join(work, "gdb_console.transcript"), "w") as f:
            f.write(text)
    for want in (b"GDB: current port: sio", b"KDB: current backend: gdb"):
        if want not in seen:
            problems.append("no line %r" % want.decode())
    if problems:
        print("gdb_console: FAILED (%s)" % "; ".join(problems))
        print(seen.decode("utf-8", "replace")[-2000:])
        print(text[-2000:])
        return 1
    print("gdb_console: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
