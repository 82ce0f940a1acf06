#!/usr/bin/env python3
"""Where a guest kernel spends its time: boots KERNEL under QEMU with the
given command line, and once the console shows MARKER stops the guest
SAMPLES times through QEMU's monitor, reading the program counter and the
frame-pointer chain (the kernel keeps frame pointers), then prints each
function's share of the samples, inclusive and self, over the samples
whose chain holds FUNCTION (all with '-'; several, comma-separated,
print one table each from the same samples; each table ends with the
callers of its costliest leaf functions).

  guest-profile.py KERNEL APPEND MARKER FUNCTION[,FUNCTION...] [SAMPLES]

With -icount the guest's clock follows the instructions it runs, so the
stops add no timer interrupts of their own and a loaded machine reads as
an idle one; samples inside interrupt handlers are left out.
"""
import bisect
import collections
import os
import re
import socket
import subprocess
import sys
import tempfile
import time


def symbols(kernel):
    out = subprocess.run(["nm", "-C", "--defined-only", kernel], capture_output=True,
                         text=True, check=True).stdout
    syms = []
    for line in out.splitlines():
        p = line.split(" ", 2)
        if len(p) == 3 and p[1] in "tTwW":
            syms.append((int(p[0], 16), p[2]))
    syms.sort()
    return [a for a, _ in syms], [n for _, n in syms]


def monitor(path):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.settimeout(5)

    def cmd(c):
        s.sendall(c.encode() + b"\n")
        d = b""
        while not d.endswith(b"(qemu) "):
            d += s.recv(65536)
        return d.decode("latin1")
    cmd("")
    return cmd


def sample(cmd):
    """The return addresses of the stopped guest, innermost first."""
    cmd("stop")
    try:
        r = cmd("info registers")
        pc, bp = re.search(r"EIP=([0-9a-f]+)", r), re.search(r"EBP=([0-9a-f]+)", r)
        if not pc or not bp:
            return []
        chain, bp = [int(pc.group(1), 16)], int(bp.group(1), 16)
        for _ in range(16):
            if bp < 0xc0000000 or bp > 0xffffff00:
                break
            w = re.findall(r":\s*0x([0-9a-f]+)\s+0x([0-9a-f]+)", cmd("x/2wx 0x%x" % bp))
            if not w:
                break
            nbp = int(w[0][0], 16)
            chain.append(int(w[0][1], 16))
            if nbp <= bp:
                break
            bp = nbp
        return chain
    finally:
        cmd("cont")


def main():
    if len(sys.argv) < 5:
        print(__doc__)
        return 2
    kernel, append, marker, functions = sys.argv[1:5]
    want = int(sys.argv[5]) if len(sys.argv) > 5 else 3000
    addrs, names = symbols(kernel)

    def name(a):
        i = bisect.bisect_right(addrs, a) - 1
        return names[i] if i >= 0 else "?"
    with tempfile.TemporaryDirectory() as tmp:
        mon = os.path.join(tmp, "mon")
        q = subprocess.Popen(["qemu-system-i386", "-M", "pc", "-display", "none", "-serial",
                              "stdio", "-monitor", "unix:%s,server,nowait" % mon, "-no-reboot",
                              "-nodefaults", "-m", "128", "-icount", "shift=0", "-device",
                              "isa-debug-exit,iobase=0xf4,iosize=0x04", "-kernel", kernel,
                              "-append", append], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            os.set_blocking(q.stdout.fileno(), False)
            while not os.path.exists(mon):
                time.sleep(0.05)
            cmd = monitor(mon)
            seen = b""
            while marker.encode() not in seen:
                if q.poll() is not None:
                    print("the guest ended before %r" % marker)
                    return 1
                seen += q.stdout.read() or b""
                time.sleep(0.1)
            chains = [c for c in (sample(cmd) for _ in range(want)) if c]
        finally:
            q.kill()
    for function in functions.split(","):
        incl, own, n = collections.Counter(), collections.Counter(), 0
        callers = collections.defaultdict(collections.Counter)
        for c in chains:
            fs = [name(a) for a in c]
            if (function != "-" and function not in fs) or any(
                    f.startswith("Xatpic") or f == "intr_execute_handlers" for f in fs):
                continue
            n += 1
            own[fs[0]] += 1
            callers[fs[0]][fs[1] if len(fs) > 1 else "?"] += 1
            for f in set(fs):
                incl[f] += 1
        print("%d samples, %d with %s outside interrupts" % (len(chains), n, function))
        for title, c in (("inclusive", incl), ("self", own)):
            print("--", title)
            for f, k in c.most_common(30):
                print("%6.1f%%  %s" % (100.0 * k / max(n, 1), f[:100]))
        # Who calls the leaf functions that cost most on their own (memset,
        # memcpy, malloc): their share split by the caller.
        print("-- self, by caller")
        for f, k in own.most_common(8):
            print("%6.1f%%  %s: %s" % (100.0 * k / max(n, 1), f[:60], ", ".join(
                "%s %.1f%%" % (g[:50], 100.0 * j / max(n, 1))
                for g, j in callers[f].most_common(4))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
