#!/usr/bin/env python3
"""File-level dependency cycles of the kernel, from its objects (after
cmake --build BUILD_DIR --target kernel).
  tools/cycles.py [--calls] [BUILD_DIR]
Default: A depends on B when an object of A refers to a symbol B defines
(calls, data, addresses put in tables). --calls: only direct calls
(PC-relative relocations in code to a function), so references through
method tables and callbacks do not count. Objects whose source is gone are
skipped. Prints one strongly connected set per line, smallest first."""
import collections, os, re, subprocess, sys
args = [a for a in sys.argv[1:] if not a.startswith('--')]
calls = '--calls' in sys.argv
build = args[0] if args else 'build'
root = os.path.join(build, 'sys/CMakeFiles/kernel_objs.dir')
src_top = None
objs = []
for d, _, fs in os.walk(root):
    for f in fs:
        if f.endswith('.o'):
            objs.append(os.path.join(d, f))
cache = os.path.join(build, 'CMakeCache.txt')
for line in open(cache):
    if line.startswith('CMAKE_HOME_DIRECTORY:'):
        src_top = line.split('=', 1)[1].strip()
def name_of(o):
    rel = o.split('kernel_objs.dir/')[1][:-2]
    return rel.replace('__/', '')
defs, funcs, refs = {}, set(), {}
for o in objs:
    rel = o.split('kernel_objs.dir/')[1][:-2]
    src = os.path.normpath(os.path.join(src_top, 'sys', rel))
    if not os.path.exists(src):
        continue
    n = name_of(o)
    for line in subprocess.run(['nm', '-P', o], capture_output=True, text=True).stdout.splitlines():
        p = line.split()
        if len(p) < 2 or p[1] in 'Uvw' or not p[1].isupper() and p[1] not in 'VW':
            continue
        defs.setdefault(p[0], n)
        if p[1] in 'TW':
            funcs.add(p[0])
    r = set()
    if calls:
        out = subprocess.run(['objdump', '-r', o], capture_output=True, text=True).stdout
        sec = ''
        for line in out.splitlines():
            m = re.match(r'RELOCATION RECORDS FOR \[(.*)\]', line)
            if m:
                sec = m.group(1)
                continue
            p = line.split()
            if len(p) == 3 and sec.startswith('.text') and p[1] in ('R_386_PC32', 'R_386_PLT32'):
                r.add(p[2])
    else:
        for line in subprocess.run(['nm', '-P', '-u', o], capture_output=True, text=True).stdout.splitlines():
            r.add(line.split()[0])
    refs[n] = r
g = collections.defaultdict(set)
for n, r in refs.items():
    for s in r:
        if calls and s not in funcs:
            continue
        if s in defs and defs[s] != n:
            g[n].add(defs[s])
sys.setrecursionlimit(100000)
idx, low, st, on, sccs, c = {}, {}, [], set(), [], [0]
def sc(v):
    idx[v] = low[v] = c[0]; c[0] += 1; st.append(v); on.add(v)
    for w in g[v]:
        if w not in idx:
            sc(w); low[v] = min(low[v], low[w])
        elif w in on:
            low[v] = min(low[v], idx[w])
    if low[v] == idx[v]:
        comp = []
        while True:
            w = st.pop(); on.discard(w); comp.append(w)
            if w == v:
                break
        if len(comp) > 1:
            sccs.append(sorted(comp))
for v in list(refs):
    if v not in idx:
        sc(v)
for comp in sorted(sccs, key=len):
    print(len(comp), ' '.join(comp))
