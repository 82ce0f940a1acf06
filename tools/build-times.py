#!/usr/bin/env python3
"""Where a build's time went, from its .ninja_log: the seconds of every
step summed by part of the tree, and the slowest steps. Each step's time
is its wall time, which is its CPU time on a machine with a core free for
each job; after a build with an empty compiler cache (e.g.
CCACHE_DIR=$(mktemp -d) cmake --build build) the sums are what a cold
build costs.
  tools/build-times.py [BUILD_DIR] [--top N]"""

import argparse
import collections
import os

PARTS = [  # (part, test on the output path), first match wins
    ("host test files", lambda o: "/host_tests.dir/host/" in o and o.endswith("_test.cc.o")),
    ("host tests, other", lambda o: "/host_tests.dir/" in o or o.endswith("/host_tests")),
    ("host kernel library", lambda o: "/hostkern.dir/" in o or "libhostkern" in o),
    ("fuzz objects", lambda o: o.startswith("tests/fuzz/obj/")),
    ("fuzz links, seeds", lambda o: o.startswith("tests/fuzz/")),
    ("file-system tests", lambda o: "fs_host" in o or "/host/fs/" in o or "fsimg" in o),
    ("GoogleTest", lambda o: o.startswith("googletest/")),
    ("kernel", lambda o: o.startswith("sys/")),
    ("benchmarks", lambda o: o.startswith("bench/")),
    ("user programs, images", lambda o: o.startswith(("user/", "tests/system", "tests/user"))),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--top", type=int, default=15)
    args = ap.parse_args()
    steps = {}  # a step with several outputs is logged once per output
    top = os.path.abspath(args.build) + "/"
    with open(os.path.join(args.build, ".ninja_log")) as f:
        for line in f:
            if line.startswith("#"):
                continue
            start, end, _, out, cmdhash = line.rstrip("\n").split("\t")
            out = out[len(top):] if out.startswith(top) else out
            steps[out] = ((int(end) - int(start)) / 1000.0, (start, end, cmdhash))
    seen, times = set(), {}
    for out, (t, key) in steps.items():
        if key not in seen:
            seen.add(key)
            times[out] = t
    sums, counts = collections.Counter(), collections.Counter()
    for out, t in times.items():
        part = next((p for p, test in PARTS if test(out)), "other")
        sums[part] += t
        counts[part] += 1
    total = sum(sums.values())
    for part, t in sums.most_common():
        print("%-24s %5d steps %8.0f s %5.1f %%" % (part, counts[part], t, 100 * t / total))
    print("%-24s %5d steps %8.0f s" % ("total", len(times), total))
    for out, t in sorted(times.items(), key=lambda x: -x[1])[:args.top]:
        print("%8.1f s  %s" % (t, out))


if __name__ == "__main__":
    main()
