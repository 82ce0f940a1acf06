#!/usr/bin/env python3
"""Every codec function and size constant of every message type, and the
routing socket's codec helpers, stand in the kernel's dynamic symbol table
for loadable modules.

usage: idl_exports.py KERNEL FILE.idl..."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'idlgen'))

import idlgen  # noqa: E402

EXTRA = ['M_IDL_DECODE', 'kernel_idl_alloc', 'kernel_idl_free', 'rts_commit_proposalmlen',
         'rts_commit_proposaldelfill', 'M_FAB_MC_GRP', 'rts_ksyncmlen', 'rts_ksdbmlen',
         'rts_picmlen', 'rts_picdelmlen', 'M_DDOS', 'sul_params_name',
         'sul_params_owner_copy']


def main():
    kernel, defs = sys.argv[1], sys.argv[2:]
    g = idlgen.Gen()
    for d in sorted(defs):
        g.parse(d)
    g.check()
    want = list(EXTRA)
    for t in g.order:
        if t.local:
            continue  # coded in place: no functions of its own
        want += [p.split('(')[0].split()[-1] for p in idlgen.protos(t)]
        want += idlgen.consts(t)
    out = subprocess.run(['readelf', '--dyn-syms', '-W', kernel], check=True,
                         capture_output=True, text=True).stdout
    have = set()
    for line in out.splitlines():
        f = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(f) >= 8 and f[4] == 'GLOBAL' and f[6] != 'UND':
            have.add(f[7])
    missing = [s for s in want if s not in have]
    for s in missing:
        print('not exported:', s)
    # A record coded in place has no functions or constants of its own.
    own = []
    for t in g.order:
        if t.local:
            own += [p.split('(')[0].split()[-1] for p in idlgen.protos(t)] + idlgen.consts(t)
    extra = [s for s in own if s in have]
    for s in extra:
        print('coded in place, yet exported:', s)
    print('%d symbols checked, %d missing, %d in-place names checked' % (len(want), len(missing), len(own)))
    return 1 if missing or extra else 0


if __name__ == '__main__':
    sys.exit(main())
