#!/usr/bin/env python3
"""Images of the filter benchmark from the test tree's encoder
(tests/dfw_enc.py): a 50-term linear program (protocol and destination
tests) and a 10,000-prefix jtree over the destination, with the rules the
benchmark's reference evaluates.

  dfw_bench_gen.py --out FILE
"""
import argparse
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import dfw_enc as E  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    r = random.Random(99)
    lin = E.Program(name="linear50")
    rules = []
    for t in range(50):
        proto, dst = r.choice([6, 17, 1]), r.randrange(1 << 32)
        act = r.choice([0, 1])
        lin.term([(1, 16, 0, 0, proto, 0), (3, 8, 0, 0, dst, 0)], E.Entry(act))
        rules.append((proto, dst, act))
    lin.default = E.Entry(0)
    jt = E.Program(name="jtree10k")
    seen, prefixes = set(), []
    while len(prefixes) < 10000:
        ln = r.randrange(8, 33)
        v = r.randrange(1 << 32) & E.mask_of(ln)
        if (v, ln) in seen:
            continue
        seen.add((v, ln))
        prefixes.append((v, ln, E.Entry(r.choice([0, 1]))))
    jt.jtree = (8, prefixes)
    out = ["#include <cstdint>", "namespace dfwb {"]
    for name, p in (("linear", lin), ("jtree", jt)):
        img = p.image()[0]
        out.append("extern const uint8_t %s_img[] = {%s};" % (name, ",".join(map(str, img))))
        out.append("extern const uint32_t %s_len = %d;" % (name, len(img)))
    out.append("extern const uint32_t linear_rules[][3] = {%s};" %
               ",".join("{%du,%du,%du}" % x for x in rules))
    out.append("extern const uint32_t prefixes[][3] = {%s};" %
               ",".join("{%du,%du,%du}" % (v, ln, e.action) for v, ln, e in prefixes))
    out.append("}")
    with open(a.out, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
