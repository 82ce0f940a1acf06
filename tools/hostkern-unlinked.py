#!/usr/bin/env python3
"""Lists the host kernel library's sources that no fuzzer links, over a
built tree (tests/fuzz/hostkern_unlinked.txt holds its output):

    tools/hostkern-unlinked.py [BUILD] > tests/fuzz/hostkern_unlinked.txt

Every fuzzer that links the library's archive is linked again with the
linker's trace on, which names each archive member it takes; the
members taken by none, and not linked as objects of their own, are
used by the host tests alone. Those are compiled at -O0 (their smoke
runs' speed does not depend on them; the host tests ran no slower at
-O0). A source whose object name another source shares is left out:
the trace does not tell the two apart. Run it after adding fuzzers or
library sources; a source listed that a fuzzer takes later only slows
that fuzzer's smoke run."""

import collections
import os
import re
import subprocess
import sys

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ninja = open(os.path.join(build, "build.ninja")).read()

links = []
for m in re.finditer(r"^build (tests/fuzz/\S+?)(?: \| [^:]*)?: CUSTOM_COMMAND .*?\n((?:  .*\n)*)",
                     ninja, re.M):
    c = re.search(r"COMMAND = (.*)", m.group(2))
    if c and "-fsanitize=fuzzer," in c.group(1):
        links.append(c.group(1))
if not links:
    sys.exit("no fuzzer links in %s" % build)

objdir = "tests/CMakeFiles/hostkern.dir/"
sources = {}  # object path under hostkern.dir -> source, from the compile rules
for m in re.finditer(r"^build (%s\S+\.o): CXX_COMPILER__hostkern\S* (\S+)" % re.escape(objdir),
                     ninja, re.M):
    sources[m.group(1)[len(objdir):]] = m.group(2)
if not sources:
    sys.exit("no host kernel library objects in %s" % build)
by_name = collections.Counter(os.path.basename(o) for o in sources)

taken, linked_objects = set(), set()
out = os.path.join(build, "tests", "fuzz", "hostkern-unlinked.out")
for cmd in links:
    for o in re.findall(re.escape(objdir) + r"(\S+?\.o)\b", cmd):
        linked_objects.add(o)
    if "libhostkern.a" not in cmd:
        continue
    run = re.sub(r" -o \S+", " -o " + out, cmd) + " -Wl,--trace"
    r = subprocess.run(run, shell=True, cwd=os.path.join(build, "tests", "fuzz"),
                       capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("a fuzzer link failed:\n" + r.stderr[-2000:])
    taken.update(re.findall(r"libhostkern\.a\((.*?)\)", r.stdout))
if os.path.exists(out):
    os.remove(out)

unlinked = []
for obj, src in sources.items():
    name = os.path.basename(obj)
    if obj in linked_objects or name in taken or by_name[name] > 1:
        continue
    src = os.path.normpath(os.path.join(build, src))
    if src.startswith(top + os.sep):
        unlinked.append(os.path.relpath(src, top))
for s in sorted(unlinked):
    print(s)
