#!/usr/bin/env python3
"""Writes bench/README.md from the benchmark programs' own output: runs
each program (through the runner where 32-bit programs need one), keeps
what it prints as it stands, and puts the machine, the date and the load
in front. Run it through the build: cmake --build build --target
bench_report."""

import argparse
import datetime
import os
import platform
import shlex
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kbench  # noqa: E402

INTRO = """# Benchmarks

Written by `bench/report.py` (`cmake --build build --target bench_report`)
from the programs' own output; do not edit by hand.

Each host benchmark is one program holding both sides of its comparison:
the kernel's sources built with the kernel's own code generation
(`-march=i486`, `-mgeneral-regs-only`, frame pointers, `-fno-pie`, linked
position-dependent, copying with the kernel's `memcpy`) beside the peer
(the system zlib, the C library's `malloc`, ...). The sides run in
interleaved rounds, every round's result is checked against the other side
or the original data, and the programs print the minimum and the median
with the ratio of the medians; "spread" is median over minimum. Under
`qemu-i386` the same code placed elsewhere in the binary runs up to about
40 % faster or slower, so only ratios from one run compare. The in-kernel
benchmarks run in the test kernel under QEMU (`bench/kbench.py`).
"""


def run(cmd, timeout):
    try:
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL, timeout=timeout)
        text = r.stdout.decode("utf-8", "replace")
        if r.returncode != 0:
            text += "\n(exit status %d)\n" % r.returncode
    except subprocess.TimeoutExpired as e:
        text = (e.stdout or b"").decode("utf-8", "replace") + "\n(stopped after %d s)\n" % timeout
    except OSError as e:
        text = "(could not run: %s)\n" % e
    return text.rstrip("\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--runner", default="", help="prefix for 32-bit programs, e.g. 'qemu-i386 -L /'")
    ap.add_argument("--timeout", type=int, default=1200,
                    help="seconds a benchmark takes at most on a quiet machine (grown "
                    "with the load)")
    ap.add_argument("--command", action="append", default=[],
                    help="NAME=COMMAND run as it stands (e.g. the in-kernel benchmarks)")
    ap.add_argument("--update", action="store_true",
                    help="rerun only the programs given and replace their sections in --out")
    ap.add_argument("programs", nargs="*")
    a = ap.parse_args()

    runner = shlex.split(a.runner)
    jobs = [(os.path.basename(p), runner + [p]) for p in a.programs]
    for c in a.command:
        name, _, cmd = c.partition("=")
        jobs.append((name, shlex.split(cmd)))

    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    head = ["", "Run on %s UTC, %s %s, %d CPUs, load average %.1f at the start%s." % (
        datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"), platform.system(),
        platform.machine(), os.cpu_count() or 0, load,
        ", 32-bit programs under `%s`" % a.runner if a.runner else ""), ""]
    sections = {}
    for name, cmd in jobs:
        print("report.py: running %s" % name, flush=True)
        out = run(cmd, kbench.patience(a.timeout))
        lines = ["## %s" % name, ""]
        if a.update:
            lines += [head[1].replace("Run on", "This section run on"), ""]
        lines += ["```", out, "```", ""]
        lines += reading(name)
        sections[name] = lines
    if a.update:
        text = replace_sections(open(a.out).read(), sections)
    else:
        text = INTRO + "\n".join(head + [l for ls in sections.values() for l in ls])
    with open(a.out, "w") as f:
        f.write(text)
    print("report.py: wrote %s" % a.out)
    return 0


def reading(name):
    """A program's reading of its figures, kept beside this script in
    readings/NAME.md, follows its output."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "readings", name + ".md")
    if not os.path.exists(path):
        return []
    return open(path).read().rstrip("\n").split("\n") + [""]


def replace_sections(text, sections):
    """Puts the new sections in place of the old ones of the same names
    (at the end when there were none)."""
    parts = text.split("\n## ")
    out = [parts[0]]
    for p in parts[1:]:
        name = p.split("\n", 1)[0].strip()
        if name in sections:
            out.append("\n".join(sections.pop(name))[3:].rstrip("\n") + "\n")
        else:
            out.append(p)
    text = "\n## ".join(out)
    for lines in sections.values():
        text = text.rstrip("\n") + "\n\n" + "\n".join(lines)
    return text


if __name__ == "__main__":
    sys.exit(main())
