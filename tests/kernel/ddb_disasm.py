#!/usr/bin/env python3
"""x/i typed at the debugger's prompt against the host build of the same
disassembler (tests/fuzz/disasm_dump) over the kernel image's text: a
sample of functions, eight instructions each. The kernel prints symbolic
locations and operands; they are turned into addresses with nm before the
comparison (the host build prints plain numbers), and runs of blanks are
one blank on both sides (the console expands tabs).

  ddb_disasm.py --kernel KERNEL --dump DISASM_DUMP --work DIR [-- RUNNER...]"""

import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ddb_console as dc  # noqa: E402
from patience import patience  # noqa: E402  (boot limits that grow with the load)

PER_FUNCTION = 8
FUNCTIONS = 48


def text_section(kernel):
    out = subprocess.run(["objdump", "-h", kernel], stdout=subprocess.PIPE, check=True,
                         universal_newlines=True).stdout
    for l in out.splitlines():
        f = l.split()
        if len(f) > 4 and f[1] == ".text":
            return int(f[3], 16), int(f[2], 16)
    raise SystemExit("no .text in " + kernel)


def sample(kernel, lo, hi):
    """Function names of the text, spread over it, one address each."""
    out = subprocess.run(["nm", kernel], stdout=subprocess.PIPE, check=True,
                         universal_newlines=True).stdout
    seen, funcs = {}, []
    for l in out.splitlines():
        f = l.split()
        if len(f) == 3:
            seen.setdefault(f[2], set()).add(int(f[0], 16))
    for l in out.splitlines():
        f = l.split()
        if len(f) == 3 and f[1] in "Tt" and re.match(r"^[A-Za-z_]\w*$", f[2]):
            a = int(f[0], 16)
            if lo <= a < hi and len(seen[f[2]]) == 1 and not f[2].startswith("ddb_ktest_patch"):
                funcs.append((a, f[2]))
    funcs.sort()
    step = max(1, len(funcs) // FUNCTIONS)
    return funcs[::step][:FUNCTIONS]


SLICE = 256


def binf_of(kernel, work):
    binf = os.path.join(work, "text.bin")
    subprocess.run(["objcopy", "-O", "binary", "--only-section=.text", kernel, binf], check=True)
    return binf


# A symbol as ddb prints it: C++ names in their source form keep their
# scopes ("DevRoot::setup"), read as one name.
NAME = r"[A-Za-z_.][\w.]*(?:::[A-Za-z_~][\w.]*)*"


def resolve(names, tok):
    """name or name+0xoff as an address, or None."""
    m = re.match(r"^(" + NAME + r")(?:\+0x([0-9a-f]+))?$", tok)
    if not m or m.group(1) not in names or len(names[m.group(1)]) != 1:
        return None
    return names[m.group(1)][0] + int(m.group(2) or "0", 16)


def numeric(names, text):
    """The operands with every symbol turned into its address."""
    text = " ".join(text.split())
    parts = text.split(" ", 1)
    if len(parts) == 1:
        return text

    ambiguous = []

    def sub(m):
        a = resolve(names, m.group(0))
        if a is None and m.group(1) in names:
            ambiguous.append(m.group(0))
        return m.group(0) if a is None else "0x%x" % a
    ops = re.sub(r"(?<![%$\w.:])(" + NAME + r")(?:\+0x[0-9a-f]+)?", sub, parts[1])
    # A name several symbols share (locals of different files) says no
    # single address: such a line is not compared.
    return None if ambiguous else parts[0] + " " + ops


def main():
    argv = sys.argv[1:]
    runner = []
    if "--" in argv:
        runner = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--dump", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=patience(120))
    args = ap.parse_args(argv)
    kernel = os.path.abspath(args.kernel)
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    names = dc.nm_table(kernel)
    vma, size = text_section(kernel)
    funcs = sample(kernel, vma, vma + size)

    cmd = [dc.QEMU, "-M", "pc", "-display", "none", "-serial", "stdio", "-monitor", "none",
           "-no-reboot", "-nodefaults", "-m", "64", "-kernel", kernel,
           "-append", "ktest.select=ddb_console ktest.ddb=1"]
    kernel_lines = {}
    problems = []
    with open(os.path.join(work, "ddb-disasm.console"), "wb") as log:
        proc = subprocess.Popen(cmd, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                stdin=subprocess.PIPE)
        con = dc.Console(proc, log)
        try:
            if con.read_until([dc.PROMPT], args.timeout) is None:
                problems.append("no prompt")
            for a, name in funcs if not problems else []:
                con.type(dc.line("x/i 0x%x,0t%d" % (a, PER_FUNCTION)))
                out = con.read_until([dc.PROMPT], 60)
                if out is None:
                    problems.append("no prompt after x/i %s" % name)
                    break
                for l in out.decode("latin-1").split("\r\n")[1:]:
                    m = re.match(r"^(\S+):\s+(.*)$", l)
                    if m:
                        at = resolve(names, m.group(1))
                        text = numeric(names, m.group(2))
                        if at is not None and text is not None:
                            kernel_lines[at] = text
            con.type(dc.line("reset"))
        finally:
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    # The host build reads one slice of the text per function (reading
    # the whole text under the emulator takes minutes).
    text = open(binf_of(kernel, work), "rb").read()
    host = {}
    for a, name in funcs:
        mine = sorted(x for x in kernel_lines if a <= x < a + SLICE - 16)
        if not mine:
            continue
        slicef = os.path.join(work, "slice.bin")
        with open(slicef, "wb") as f:
            f.write(text[a - vma:a - vma + SLICE])
        got = subprocess.run(runner + [args.dump, slicef, "%x" % a],
                             input="".join("%x\n" % x for x in mine),
                             stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout
        for l in got.splitlines():
            f = l.split(" ", 2)
            host[int(f[0], 16)] = " ".join(f[2].split()) if len(f) > 2 else ""
    kernel_lines = {a: t for a, t in kernel_lines.items() if a in host}
    mismatches = [(a, kernel_lines[a], host.get(a)) for a in sorted(kernel_lines)
                  if kernel_lines[a] != host.get(a)]
    if len(kernel_lines) < FUNCTIONS * PER_FUNCTION // 2:
        problems.append("only %d instructions compared" % len(kernel_lines))
    for a, k, h in mismatches:
        problems.append("%#x: kernel %r, host %r" % (a, k, h))
    if problems:
        print("ddb_disasm: FAILED")
        for p in problems[:60]:
            print("  " + p)
        return 1
    print("ddb_disasm: ok (%d instructions of %d functions)" % (len(kernel_lines), len(funcs)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
