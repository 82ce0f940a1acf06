#!/usr/bin/env python3
"""Forms the host test files' shared compile units (HOST_TEST_UNITS in
tests/CMakeLists.txt) and checks them, over a built tree:

    tools/unity-groups.py [BUILD] [--jobs N] [--size N] [--times TREE] [--check]

A unit is a few test files of the same flags compiled as one source, so
the kernel headers they share are read once. The files taken are those
built with the target's common flags (a file with options of its own
compiles alone), that define or undefine no macro before their last
#include, and that compile in under LONG seconds (a long one saves little
and holds a core). In name order, up to SIZE of them make a unit; a unit
that does not compile (names that clash) loses the file the first error
names, which goes to a later unit or alone. A unit is kept only if its
object calls out to exactly the functions its files' own objects call
(less what they define for each other): the kernel's headers rename C
library calls by macro, and a file that wanted the C library's name and
got the kernel's in a shared unit would show there. Prints the units as
HOST_TEST_UNITS lines; --check compiles and compares the units the tree
has now (BUILD/tests/host_units) and fails on a difference. Each file is
compiled alone for the comparison, into BUILD/tests/unity-check."""

import argparse
import concurrent.futures
import os
import re
import shlex
import subprocess
import sys

LONG = 4.0


def commands(build):
    out = subprocess.run(["ninja", "-C", build, "-t", "commands", "host_tests"],
                         capture_output=True, text=True, check=True).stdout
    found = {}
    for line in out.splitlines():
        m = re.search(r" -c (\S+/tests/host/([a-z0-9_]+)_test\.cc)$", line)
        if m:
            found[m.group(2)] = (line, m.group(1))
    return found


def flags_of(line):
    """The command less what names the file (its output and dependency file)."""
    words = shlex.split(line)
    # The compiler itself, not the cache in front of it: where
    # tools/host-clang.sh runs another compiler, that one with the
    # arguments after the project compiler it stands in for.
    if any(w.endswith("host-clang.sh") for w in words) and "--" in words:
        at = next(i for i, w in enumerate(words) if w.endswith("host-clang.sh"))
        words = [words[at + 1]] + words[words.index("--") + 2:]
    else:
        words = words[next(i for i, w in enumerate(words) if w.endswith(("c++", "g++"))):]
    keep, skip = [], False
    for w in words:
        if skip:
            skip = False
            continue
        if w in ("-MT", "-MF", "-o", "-c"):
            skip = True
            continue
        keep.append(w)
    return keep


def times(build):
    t = {}
    with open(os.path.join(build, ".ninja_log")) as f:
        for line in f:
            if line.startswith("#"):
                continue
            s, e, _, out, _ = line.rstrip("\n").split("\t")
            m = re.search(r"/host_tests\.dir/host/([a-z0-9_]+)_test\.cc\.o$", out)
            if m:
                t[m.group(1)] = (int(e) - int(s)) / 1000
    return t


def macro_before_include(path):
    seen_macro = False
    for line in open(path, errors="replace"):
        s = line.strip()
        if re.match(r"#\s*(define|undef)\b", s):
            seen_macro = True
        elif re.match(r"#\s*include\b", s) and seen_macro:
            return True
    return False


# Names a unit may call or not as its inlining and the template instances
# it shares go: the C++ library's, GoogleTest's, the sanitizers'.
SHARED = ("_ZNSt", "_ZNKSt", "_ZSt", "_ZNSa", "_ZNKSa", "_ZNSs", "_ZN9__gnu_cxx", "_ZNK9__gnu_cxx",
          "_ZN7testing", "_ZNK7testing", "_ZTV", "_ZTI", "_ZTS", "_ZTh", "_Zdl", "_Znw", "_Zda",
          "_Zna", "__asan", "__ubsan", "__sanitizer", "__cxa", "_ZGV", "_ZZ")


def symbols(obj):
    out = subprocess.run(["nm", "--format=posix", obj], capture_output=True, text=True,
                         check=True).stdout
    undef, defined = set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2 or parts[0].startswith(SHARED):
            continue
        name, kind = parts[0], parts[1]
        if kind == "U":
            undef.add(name)
        elif kind.isupper():
            defined.add(name)
    return undef, defined


def compile_unit(base, build, name, stems, srcdir, work):
    src = os.path.join(work, name + ".cc")
    obj = os.path.join(work, name + ".o")
    old = open(src).read() if os.path.exists(src) else None
    text = "".join('#include "%s_test.cc"\n' % s for s in stems)
    if old != text:
        with open(src, "w") as f:
            f.write(text)
        if os.path.exists(obj):
            os.unlink(obj)
    if os.path.exists(obj):
        newest = max(os.path.getmtime(os.path.join(srcdir, s + "_test.cc")) for s in stems)
        if os.path.getmtime(obj) > newest:
            return 0, "", obj
    cmd = base + ["-c", src, "-o", obj]
    p = subprocess.run(cmd, cwd=os.path.join(build, "tests"), capture_output=True, text=True)
    return p.returncode, p.stderr, obj


def member_obj(base, build, srcdir, work, stem):
    """The file compiled alone, as the target would (the tree's own object
    may be stale, or missing where the file is in a unit)."""
    src = os.path.join(srcdir, stem + "_test.cc")
    obj = os.path.join(work, "alone_%s.o" % stem)
    if not os.path.exists(obj) or os.path.getmtime(obj) < os.path.getmtime(src):
        subprocess.run(base + ["-c", src, "-o", obj], cwd=os.path.join(build, "tests"),
                       capture_output=True, check=True)
    return obj


def first_error_file(stderr, stems):
    for line in stderr.splitlines():
        m = re.search(r"([a-z0-9_]+)_test\.cc:\d+:\d+: error:", line)
        if m and m.group(1) in stems:
            return m.group(1)
    return None


def check_symbols(objs, stems, obj):
    undef_u, def_u = symbols(obj)
    undef, defined = set(), set()
    for s in stems:
        u, d = symbols(objs[s])
        undef |= u
        defined |= d
    want = undef - defined
    return want == undef_u, (undef_u - want) | (want - undef_u)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--size", type=int, default=8)
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--times", help="a tree whose .ninja_log has cold compile times (default BUILD)")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    cmds = commands(build)
    flagsets = {}
    for stem, (line, _) in cmds.items():
        flagsets.setdefault(tuple(flags_of(line)), []).append(stem)
    base = list(max(flagsets.items(), key=lambda kv: len(kv[1]))[0])
    work = os.path.join(build, "tests", "unity-check")
    os.makedirs(work, exist_ok=True)
    pool = concurrent.futures.ThreadPoolExecutor(args.jobs)
    srcdir = os.path.dirname(next(iter(cmds.values()))[1])

    if args.check:
        units = []
        unit_dir = os.path.join(build, "tests", "host_units")
        for n in sorted(os.listdir(unit_dir)):
            stems = re.findall(r'#include "([a-z0-9_]+)_test\.cc"', open(os.path.join(unit_dir, n)).read())
            units.append(stems)
        stems = sorted({s for u in units for s in u})
        objs = dict(zip(stems, pool.map(lambda s: member_obj(base, build, srcdir, work, s), stems)))
        bad = 0
        futs = [pool.submit(compile_unit, base, build, "u%d" % i, u, srcdir, work)
                for i, u in enumerate(units)]
        for u, fut in zip(units, futs):
            rc, err, obj = fut.result()
            ok, diff = (False, {"(does not compile)"}) if rc else check_symbols(objs, u, obj)
            if not ok:
                bad += 1
                print("unit %s: %s" % (" ".join(u), " ".join(sorted(diff))[:400]))
        print("%d units, %d differ" % (len(units), bad))
        return 1 if bad else 0

    t = times(os.path.abspath(args.times or args.build))
    common = set(flagsets[tuple(base)])
    taken = sorted(s for s in common
                   if t.get(s, LONG) < LONG and s != "libkern"
                   and not macro_before_include(os.path.join(srcdir, s + "_test.cc")))
    objs = dict(zip(taken, pool.map(lambda s: member_obj(base, build, srcdir, work, s), taken)))
    pending = [taken[i:i + args.size] for i in range(0, len(taken), args.size)]
    done, alone = [], []
    for _round in range(6):
        if not pending:
            break
        futs = [pool.submit(compile_unit, base, build, "r%d_%d" % (_round, i), g, srcdir, work)
                for i, g in enumerate(pending)]
        nxt, left = [], []
        for g, fut in zip(pending, futs):
            rc, err, obj = fut.result()
            if rc == 0:
                ok, diff = check_symbols(objs, g, obj)
                if ok:
                    done.append(g)
                    continue
                # The file whose own calls changed goes.
                culprit = None
                for s in g:
                    u, _ = symbols(objs[s])
                    if u & diff:
                        culprit = s
                culprit = culprit or g[-1]
                print("# %s: calls differ (%s)" % (culprit, " ".join(sorted(diff))[:200]), file=sys.stderr)
            else:
                culprit = first_error_file(err, g) or g[-1]
            rest = [s for s in g if s != culprit]
            left.append(culprit)
            if len(rest) > 1:
                nxt.append(rest)
            elif rest:
                left.extend(rest)
        left.sort()
        pending = nxt + ([left[i:i + args.size] for i in range(0, len(left), args.size)]
                         if len(left) > 1 else [])
        alone.extend(left if len(left) == 1 else [])
    for g in pending:
        alone.extend(g)
    done.sort()
    for g in done:
        print('  "%s"' % " ".join(g))
    print("# %d files in %d units; compiled alone: %s" % (sum(map(len, done)), len(done),
          " ".join(sorted(set(cmds) - {s for g in done for s in g}))), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
