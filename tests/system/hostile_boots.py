#!/usr/bin/env python3
"""Boots the plain kernel with the root image under settings a hostile or
careless user may give: every CPU model QEMU offers from the 486 on,
memory sizes around the smallest the kernel takes, and each tunable of
the kernel's table at hostile values. Each boot must either reach init
(its selected program prints "system: N passed, 0 failed") or stop with a
message that names the setting; a panic, a hang (time-out) or a reset
fails it.

--set ci runs a small fixed set (each CPU model once, the memory bounds,
all tunables at once at their lower bound, at their upper bound, one
below, one above, and as text); --set full boots every tunable alone at
every hostile value (outside CI: hundreds of boots). -j runs boots in
parallel."""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
import run as krun  # noqa: E402
from patience import patience  # noqa: E402  (boot limits that grow with the load)

HERE = os.path.dirname(os.path.abspath(__file__))
SUMMARY = re.compile(r"^system: (\d+) passed, (\d+) failed\s*$")
# The program init runs on each boot: small, and it touches devices,
# memory and the file system.
PROGRAM = "entropy"

# Every i386 model QEMU 7.2 offers from the 486 on; the ones CI boots.
CPU_MODELS = ["486", "pentium", "pentium2", "pentium3", "qemu32", "kvm32",
              "coreduo", "athlon", "n270", "core2duo", "phenom", "Conroe",
              "Penryn", "Nehalem", "Westmere", "SandyBridge", "IvyBridge",
              "Haswell-noTSX", "Broadwell-noTSX", "Skylake-Client", "EPYC"]
CI_CPU_MODELS = ["486", "pentium", "pentium2", "pentium3", "qemu32", "Haswell-noTSX"]

# What the kernel says when memory cannot hold it and its image.
MEM_REFUSED = "not fit in memory"


def mem_min(kernel, rootimage):
    """A memory size (MB) that must boot: the kernel's load end, the
    root image after it and room to run."""
    end = krun.kernel_phys_end(kernel)
    return (end + os.path.getsize(rootimage) + (1 << 20) - 1) // (1 << 20) + 8


# Hostile words for a tunable of any type.
HOSTILE = ["-1", "0", "1", "2147483648", "4294967295", "100000000000000000000",
           "abc", "", "1t", "9" * 300]


ROW = re.compile(r'^\s*TUN\("([^"]+)", (\w+), ([^,]+), ([^,]+), ([^,]+), (\w+)\),')
CONST = {"I32": 0x7fffffff, "U32": 0xffffffff, "KB": 1024, "MB": 1 << 20}


def number(text):
    text = re.sub(r"\b(0[xX][0-9a-fA-F]+|\d+)[uUlL]+\b", r"\1", text)  # C literal suffixes
    return int(eval(text, {"__builtins__": {}}, dict(CONST)))  # the table's own arithmetic


def load_table(path):
    """The rows of the kernel's tunable table (sys/kern/subr_tunable.cc):
    name, type, default, lower and upper bound, rule. Rows whose name is a
    pattern stand for names made at run time and are left out."""
    rows = []
    with open(path) as f:
        for line in f:
            m = ROW.match(line)
            if not m or "*" in m.group(1):
                continue
            if m.group(2) == "STR":
                continue  # texts: the boot words name paths and lists
            rows.append((m.group(1), m.group(2), number(m.group(3)), number(m.group(4)),
                         number(m.group(5)), m.group(6)))
    return rows


def make_image(rootimage, work, out, files):
    """The root image again with files {name in /etc: text}."""
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(os.path.dirname(rootimage), "root.manifest")) as f:
        lines = f.read()
    for name, text in files.items():
        path = os.path.join(work, out + "." + name)
        with open(path, "w") as f:
            f.write(text)
        lines += "/etc/%s\tfile\t%s\t0444\t0\t0\n" % (name, path)
    manifest = os.path.join(work, out + ".manifest")
    with open(manifest, "w") as f:
        f.write(lines)
    subprocess.run([sys.executable, os.path.join(HERE, "mkroot.py"),
                    "--xorriso", shutil.which("xorriso") or "xorriso",
                    "--stage", os.path.join(work, out + ".stage"),
                    "--out", os.path.join(work, out), manifest],
                   check=True, stdout=subprocess.DEVNULL)


def judge(lines, status, names, stop_text):
    """None when the boot reached init with its program passing, or
    stopped with stop_text or a message naming one of names; else why."""
    if any(l.startswith("panic:") for l in lines):
        return "panic: " + next(l for l in lines if l.startswith("panic:"))
    if any("run.py: timed out" in l for l in lines):
        return "timed out"
    if stop_text is not None:
        # A memory size: refused with the message, or served to init.
        if any(stop_text in l for l in lines) or any(SUMMARY.match(l) for l in lines):
            return None
        return "neither %r nor init" % stop_text
    # Init ran and its program ran to the end: a setting may make the
    # program's own cases fail (root without privileges), not the boot.
    if any(SUMMARY.match(l) for l in lines):
        return None
    if names and any(any(n in l for n in names) for l in lines if "WARNING" not in l):
        return None  # stopped with a message naming the setting
    return "neither init nor a message naming %s (status %s)" % (names, status)


def boot_one(args, work, case):
    name, cpu, mem, words, names, stop_text = case[:6]
    image = case[6] if len(case) > 6 else "root.iso"
    qemu = ["-cpu", cpu, "-m", str(mem), "-initrd", image + " type=md_image",
            "-rtc", "base=2020-01-01T00:00:00"]
    append = " ".join(filter(None, ["vfs.root.mountfrom=cd9660:/dev/md0", words]))
    t0 = time.monotonic()
    status, lines = krun.boot(os.path.abspath(args.kernel), work, qemu, append,
                              args.timeout, stop_on=stop_text)
    problem = judge(lines, status, names, stop_text)
    if problem is None and image != "root.iso" and not any(
            SUMMARY.match(l) and SUMMARY.match(l).group(2) == "0" for l in lines):
        problem = "its program failed"
    # A process killed while it waits for memory ends of its SIGKILL; no
    # fault of its own is reported for the page it never got.
    if problem is None and image.startswith("oom"):
        bad = [l for l in lines if l.startswith("BAD_PAGE_FAULT:")]
        if bad:
            problem = "a killed process reported as faulting: " + bad[0]
    with open(os.path.join(work, name + ".console"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return name, problem, time.monotonic() - t0, lines


def cases(args, table):
    out = []
    models = CPU_MODELS if args.set == "full" else CI_CPU_MODELS
    for cpu in models:
        out.append(("cpu-" + cpu, cpu, 64, "", [], None))
    # Too small for the boot shim's own page (the hang of old), too small
    # for the kernel, and a size that must reach init; every size between
    # in the full set.
    least = mem_min(args.kernel, args.rootimage)
    sizes = range(2, least) if args.set == "full" else [4, 12]
    for mem in sizes:
        out.append(("mem-%d" % mem, "qemu32", mem, "", [], MEM_REFUSED))
    out.append(("mem-%d-boots" % least, "qemu32", least, "", [], None))
    # An ordinary user takes all memory (no swap) and is killed; the
    # hostile program's other cases run too. The preloaded root image
    # sits in memory: 64 MB beside it, however large it grows, so the hog
    # has its quarter of memory to take.
    oom_mem = os.path.getsize(os.path.join(os.path.abspath(args.work), "oom.iso")) // (1 << 20) + 64
    out.append(("oom", "qemu32", oom_mem, "", [], None, "oom.iso"))
    # The same where the next page the memory runs short of is a page
    # table.
    out.append(("oom-pt", "qemu32", oom_mem, "", [], None, "oom-pt.iso"))
    if table is None:
        return out
    names = [r[0] for r in table]
    if args.set == "ci":
        # Many tunables checked by one boot each: all at the lower bound,
        # all at the upper bound, one past each side, and as text.
        picks = {
            "lo": lambda r: r[3], "hi": lambda r: r[4],
            "lo-1": lambda r: r[3] - 1, "hi+1": lambda r: r[4] + 1,
        }
        for tag, f in picks.items():
            words = " ".join("%s=%d" % (r[0], f(r)) for r in table)
            out.append(("tunables-" + tag, "qemu32", 64, words, names, None))
        out.append(("tunables-abc", "qemu32", 64,
                    " ".join("%s=abc" % n for n in names), names, None))
        return out
    for r in table:
        vals = HOSTILE + [str(r[3] - 1), str(r[3]), str(r[4]), str(r[4] + 1)]
        for i, v in enumerate(dict.fromkeys(vals)):
            out.append(("t-%s-%d" % (r[0], i), "qemu32", 64, "%s=%s" % (r[0], v),
                        [r[0]], None))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True, help="the plain kernel")
    ap.add_argument("--rootimage", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--table", help="the tunable table (sys/kern/subr_tunable.cc)")
    ap.add_argument("--set", choices=["ci", "full"], default="ci")
    ap.add_argument("--only", help="boot only cases whose name has this prefix")
    ap.add_argument("-j", type=int, default=2)
    ap.add_argument("--timeout", type=int, default=patience(180))
    args = ap.parse_args()
    work = os.path.abspath(args.work)
    make_image(args.rootimage, work, "root.iso", {"systest.select": PROGRAM + "\n"})
    make_image(args.rootimage, work, "oom.iso",
               {"systest.select": "hostile\n", "hostile.oom": "oom_hog_killable\n"})
    make_image(args.rootimage, work, "oom-pt.iso",
               {"systest.select": "hostile\n", "hostile.oom": "oom_page_tables_killable\n"})
    table = load_table(args.table) if args.table else None
    todo = [c for c in cases(args, table) if not args.only or c[0].startswith(args.only)]
    failures = 0
    with concurrent.futures.ThreadPoolExecutor(args.j) as ex:
        for name, problem, took, lines in ex.map(lambda c: boot_one(args, work, c), todo):
            if problem is None:
                print("ok %s (%.0f s)" % (name, took))
                continue
            failures += 1
            print("FAIL %s: %s" % (name, problem))
            print("\n".join("  | " + l for l in lines[-15:]))
    print("hostile boots: %d passed, %d failed" % (len(todo) - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
