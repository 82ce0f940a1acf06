#!/usr/bin/env python3
"""How many instructions one call of a guest kernel function executes, and
where: boots KERNEL under QEMU (-icount, the gdb stub on a free port)
with the given command line, lets FUNCTION be entered SKIP times (default
1: the first call often warms caches and allocators), then single-steps
the next call until it returns, counting each instruction under the
function it belongs to (an inlined function under its own name). Prints
the total and the per-function counts, most first.

  guest-icount.py [--after FUNC:N] KERNEL APPEND FUNCTION [SKIP] [LIMIT]

Each function's inclusive count (its own instructions and those of what
it called, inlined callees included) follows the per-function counts
under "incl". With --after, the count starts at the next call of
FUNCTION once FUNC has been entered N times (SKIP is then not used):
how a call made under a later condition of a benchmark (a row with
clients attached, say) is reached without stopping at every call
before it.

The counts are exact where tools/guest-profile.py samples QEMU's own
time: string instructions count once per iteration, as -icount's clock
does, and device accesses weigh no more than any other instruction.
Interrupts stay masked while stepping. LIMIT (default 200000) stops a
call that does not return.
"""
import os
import socket
import subprocess
import sys
import tempfile

GDB_SCRIPT = r'''
import collections, gdb
gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("target remote :%(port)d")
after = %(after)r
if after:
    gdb.execute("break %%s" %% after[0])
    gdb.execute("ignore 1 %%d" %% after[1], to_string=True)
    gdb.execute("continue", to_string=True)
    gdb.execute("delete", to_string=True)
    gdb.execute("break %(function)s")
    gdb.execute("continue", to_string=True)
else:
    gdb.execute("break %(function)s")
    for _ in range(%(skip)d + 1):
        gdb.execute("continue", to_string=True)
gdb.execute("delete", to_string=True)
entry_sp = int(gdb.parse_and_eval("$esp"))
count, incl, n = collections.Counter(), collections.Counter(), 0
while n < %(limit)d:
    if int(gdb.parse_and_eval("$esp")) > entry_sp:
        break
    try:
        frame = gdb.newest_frame()
        name = frame.name() or "?"
        # Every function on the way up to the counted call, once each.
        seen = set()
        while frame is not None and len(seen) < 64:
            seen.add(frame.name() or "?")
            if int(frame.read_register("esp")) > entry_sp:
                break
            frame = frame.older()
        for f in seen:
            incl[f] += 1
    except gdb.error:
        name = "?"
    count[name] += 1
    n += 1
    gdb.execute("stepi", to_string=True)
print("ICOUNT-TOTAL %%d" %% n)
for f, k in count.most_common():
    print("ICOUNT %%7d %%5.1f%%%%  %%s" %% (k, 100.0 * k / max(n, 1), f))
print("ICOUNT incl")
for f, k in incl.most_common():
    print("ICOUNT %%7d %%5.1f%%%%  %%s" %% (k, 100.0 * k / max(n, 1), f))
gdb.execute("kill")
'''


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    args = sys.argv[1:]
    after = None
    if len(args) > 1 and args[0] == "--after":
        func, _, times = args[1].rpartition(":")
        after = (func, int(times))
        args = args[2:]
    if len(args) < 3:
        print(__doc__)
        return 2
    kernel, append, function = args[:3]
    skip = int(args[3]) if len(args) > 3 else 1
    limit = int(args[4]) if len(args) > 4 else 200000
    port = free_port()
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "count.py")
        with open(script, "w") as f:
            f.write(GDB_SCRIPT % {"port": port, "function": function, "skip": skip,
                                  "limit": limit, "after": after})
        q = subprocess.Popen(["qemu-system-i386", "-M", "pc", "-display", "none", "-serial",
                              "file:" + os.path.join(tmp, "console"), "-monitor", "none",
                              "-no-reboot", "-nodefaults", "-m", "128", "-icount", "shift=0",
                              "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-kernel",
                              kernel, "-append", append, "-gdb", "tcp:127.0.0.1:%d" % port,
                              "-S"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        try:
            out = subprocess.run(["gdb", "-q", "-batch", "-x", script, kernel],
                                 capture_output=True, text=True, timeout=1800).stdout
        finally:
            q.kill()
    lines = [l[7:] for l in out.splitlines() if l.startswith("ICOUNT")]
    if not lines:
        print(out[-2000:])
        return 1
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
