#!/usr/bin/env python3
"""Where the guests' time goes: reads the console stamps a test run left
(KESTOVA_CONSOLE_TIMES=DIR tools/test.sh ..., or any ctest entry that boots
through tests/kernel/run.py) and prints the longest boots and the cases
that took longest, summed over every boot that ran them.
  tools/slow-cases.py DIR [N]"""
import collections
import glob
import os
import re
import sys

CASE = re.compile(r"(ok|FAIL|skipped) ([^\s:]+)")


def main():
    where = sys.argv[1]
    top = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    boots, cases, seen = [], collections.defaultdict(float), collections.Counter()
    for path in glob.glob(os.path.join(where, "*.times")):
        last, end, head = None, 0.0, ""
        with open(path, errors="replace") as f:
            for line in f:
                if line.startswith("# "):
                    head = line[2:].strip()
                    continue
                stamp, _, text = line.rstrip("\n").partition(" ")
                try:
                    t = float(stamp)
                except ValueError:
                    continue
                end = t
                m = CASE.match(text)
                if m:
                    cases[m.group(2)] += t - (last if last is not None else 0.0)
                    seen[m.group(2)] += 1
                    last = t
                elif last is None and text.startswith("ktest: start"):
                    last = t
        boots.append((end, os.path.basename(path), head[:70]))
    total = sum(b[0] for b in boots)
    print("%d boots, %.0f s of guest time" % (len(boots), total))
    for end, name, head in sorted(boots, reverse=True)[:top]:
        print("%8.1f  %s  %s" % (end, name, head))
    print("cases (seconds summed over the boots that ran them, boots):")
    for name, secs in sorted(cases.items(), key=lambda c: -c[1])[:top]:
        print("%8.1f  %-60s %d" % (secs, name, seen[name]))


if __name__ == "__main__":
    main()
