#!/usr/bin/env python3
"""An independent model of the kernel capability words: for a table of
inputs (role, switchover states, multi-chassis state, product, chassis,
protected domain, line-card chassis count, cluster context) the 34 words
the default and cluster computations leave, starting from the initial
record. Written out as a C++ table for tests/host/qvt_product_test.cc."""

import argparse
import itertools

INITIAL = [0] * 34
for w in (0, 14, 17, 19, 20):
    INITIAL[w] = 1


def lcc(product, chassis, lcc_slots):
    return product == 7 and 1 <= chassis <= lcc_slots


def default(inp, w):
    role, fo, lfo, mc, product, chassis, psd, slots = inp[:8]
    M = role == 1
    F = fo in (1, 3)
    L = lfo in (1, 3)
    S = mc > 0
    scc, sfc = product == 10, product == 49
    w[4] = int(M)
    w[0] = 1 if (scc or sfc or chassis == 0) else int(1 <= psd <= 30)
    G = w[0] == 1
    w[1] = int(scc or sfc or lcc(product, chassis, slots))
    w[2] = int(G and M)
    w[3] = int(not G and M)
    w[21] = int(G and M)
    w[22] = int(G and role not in (1, 2))
    w[5] = int(not w[4] and F)
    w[6] = int(not w[4] and L)
    w[7] = int(w[3] and S)
    w[8] = int(w[2] and S)
    w[9] = int(w[5] or w[7])
    w[10] = w[6]
    w[23] = w[4]
    w[25] = w[4]
    w[12] = 0
    w[32] = 0
    w[14] = w[0]
    w[15] = int(not w[0])
    w[16] = int(not w[4] and not w[0])
    w[19] = w[4]
    w[20] = int(not (w[4] and lcc(product, chassis, slots)))
    w[17] = int(not w[5])
    w[18] = w[7]


def cluster(inp, w):
    role, mc, status = inp[0], inp[3], inp[9]
    w[4] = int(role == 1)
    p, b = {1: (1, 0), 2: (0, 1)}.get(status, (0, 0))
    w[2], w[3], w[5], w[21], w[22], w[19], w[9], w[15], w[12] = p, b, 0, p, b, 1, b, 0, 0
    w[23], w[25] = p, p
    w[8] = int(w[2] and mc > 0)
    if w[21] == 0 and w[22] == 0:
        w[22] = 1


# role, failover, local failover, multichassis, product, chassis, psd,
# line-card chassis, cluster mode, cluster status
CASES = [
    (1, 0, 0, 0, 5, 0, 0, 0, 0, 0),      # single chassis, master
    (0, 0, 0, 0, 5, 0, 0, 0, 0, 0),      # backup
    (2, 0, 0, 0, 5, 0, 0, 0, 0, 0),      # line-card role
    (-1, 0, 0, 0, 1, 0, 0, 0, 0, 0),     # unknown role at start
    (0, 1, 0, 0, 21, 0, 0, 0, 0, 0),     # backup with switchover on
    (0, 3, 3, 0, 21, 0, 0, 0, 0, 0),
    (0, 2, 2, 0, 21, 0, 0, 0, 0, 0),     # 2 is not a switchover state
    (1, 1, 1, 0, 21, 0, 0, 0, 0, 0),     # master: no replica
    (1, 0, 0, 1, 7, 1, 0, 4, 0, 0),      # line-card chassis master
    (0, 1, 0, 1, 7, 1, 0, 4, 0, 0),
    (1, 0, 0, 1, 7, 5, 0, 4, 0, 0),      # chassis beyond the line-card count
    (1, 0, 0, 0, 10, 16, 0, 4, 0, 0),    # switch-card chassis
    (0, 0, 0, 1, 49, 35, 0, 4, 0, 0),    # switch-fabric chassis
    (1, 0, 0, 0, 1, 62, 5, 0, 0, 0),     # protected domain 5
    (1, 0, 0, 0, 1, 62, 31, 0, 0, 0),    # domain 31 is none
    (0, 0, 0, 0, 1, 62, 30, 0, 0, 0),
    (1, 0, 0, 0, 5, 0, 0, 0, 1, 1),      # cluster primary
    (1, 0, 0, 1, 5, 0, 0, 0, 1, 1),      # cluster primary, multi-chassis on
    (0, 0, 0, 1, 5, 0, 0, 0, 1, 2),      # cluster secondary
    (0, 0, 0, 0, 5, 0, 0, 0, 1, 0),      # cluster, no status: backup forced
    (1, 0, 0, 1, 5, 0, 0, 0, 1, 7),      # unknown status
]


def words(inp):
    w = list(INITIAL)
    (cluster if inp[8] else default)(inp, w)
    return w


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    lines = ['#include "qvt_caps_ref.h"', "", "const struct qvt_caps_case qvt_caps_cases[] = {"]
    for c in CASES:
        lines.append("\t{{%s}, {%s}}," % (", ".join(map(str, c)), ", ".join(map(str, words(c)))))
    lines += ["};", "const int qvt_caps_cases_count = %d;" % len(CASES), ""]
    with open(a.out, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
