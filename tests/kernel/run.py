#!/usr/bin/env python3
"""Boot the test kernel under QEMU in several configurations and check what
it prints: one line per test case, then "N passed, N failed". A failed
case, a panic, a missing summary, a time-out or a wrong exit status fails
the run."""

import argparse
import os
import re
import select
import subprocess
import sys
import time

QEMU = "qemu-system-i386"
SUMMARY = re.compile(r"^(\d+) passed, (\d+) failed\s*$")

# RB_VERBOSE and friends, as the shim reads "-v" etc.
RB_SINGLE, RB_VERBOSE, RB_INIT_X = 0x2, 0x800, 0x400000


def make_module(path, size, seed):
    """A module image whose byte i is (i * 7 + seed) & 0xff."""
    data = bytes((i * 7 + seed) & 0xFF for i in range(size))
    with open(path, "wb") as f:
        f.write(data)


def boot(kernel, cwd, qemu_args, append, timeout, stop_on=None):
    """Run QEMU until it exits, prints stop_on, panics or times out.
    Returns (exit status or None, output lines)."""
    cmd = [QEMU, "-M", "pc", "-display", "none", "-serial", "stdio",
           "-monitor", "none", "-no-reboot", "-nodefaults",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", kernel, "-append", append] + qemu_args
    proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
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
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            text = line.decode("utf-8", "replace").rstrip("\r")
            lines.append(text)
            if text.startswith("panic:"):
                stop = "panic"
            elif stop_on and stop_on in text:
                stop = "expected"
        if stop in ("panic", "expected"):
            time.sleep(0.2)
            break
    if buf:
        lines.append(buf.decode("utf-8", "replace"))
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=60)
    ap.add_argument("--only", help="run only configurations with this name")
    args = ap.parse_args()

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

    # name, -cpu, expected vendor/class/family, flags, kernel as given.
    configs = [
        ("qemu32", "qemu32", "GenuineIntel", 7, 6, "-v", kernel),
        ("486", "486", "GenuineIntel", 4, 4, "", kernel),
        ("pentium", "pentium", "GenuineIntel", 5, 5, "-s", kernel),
        ("pentium3", "pentium3", "GenuineIntel", 7, 6, "-sx", rel),
        ("coreduo", "coreduo", "GenuineIntel", 7, 6, "", kernel),
        ("athlon", "athlon", "AuthenticAMD", 7, 6, "-v", kernel),
    ]
    failures = 0
    total_pass = total_fail = 0
    for name, cpu, vendor, klass, family, flags, kpath in configs:
        if args.only and args.only != name:
            continue
        howto = 0
        for c in flags.lstrip("-"):
            howto |= {"s": RB_SINGLE, "v": RB_VERBOSE, "x": RB_INIT_X}[c]
        kname = kpath if kpath.startswith("/") else "/" + kpath
        append = " ".join(filter(None, [
            flags, "ktest.probe=hello=world", "ktest.howto=%#x" % howto,
            "ktest.kernelname=%s" % kname, "ktest.cpu_vendor=%s" % vendor,
            "ktest.cpu_class=%d" % klass, "ktest.cpu_family=%d" % family,
            mod_env]))
        status, lines = boot(kpath, work, ["-cpu", cpu, "-m", "64",
                                           "-initrd", initrd],
                             append, args.timeout)
        ok, summary = check_run(name, status, lines)
        if summary:
            total_pass += summary[0]
            total_fail += summary[1]
        failures += not ok

    # Modules past what the bootstrap page tables map: refused, not run.
    if not args.only or args.only == "nofit":
        big = os.path.join(work, "big.bin")
        with open(big, "wb") as f:
            f.truncate(121 * 1024 * 1024)
        msg = "do not fit in the bootstrap page tables"
        status, lines = boot(kernel, work, ["-m", "256", "-initrd", big], "",
                             args.timeout, stop_on=msg)
        os.unlink(big)
        if any(msg in l for l in lines) and not any(SUMMARY.match(l) for l in lines):
            print("nofit: refused as expected")
        else:
            print("nofit: FAILED (no refusal)")
            print("\n".join("  | " + l for l in lines[-20:]))
            failures += 1

    print("kernel: %d passed, %d failed" % (total_pass, total_fail))
    return 1 if failures or total_fail else 0


def check_run(name, status, lines):
    summary = None
    for l in lines:
        m = SUMMARY.match(l)
        if m:
            summary = (int(m.group(1)), int(m.group(2)))
    failed = [l for l in lines if l.startswith("FAIL ")]
    panicked = any(l.startswith("panic:") for l in lines)
    ok = (summary is not None and summary[1] == 0 and summary[0] > 0 and
          not failed and not panicked and status == 1)
    verdict = "ok" if ok else "FAILED"
    print("%s: %s (%s, exit status %s)" % (
        name, verdict,
        "%d passed, %d failed" % summary if summary else "no summary", status))
    if not ok:
        print("\n".join("  | " + l for l in lines[-60:]))
    return ok, summary


if __name__ == "__main__":
    sys.exit(main())
