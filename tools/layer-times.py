#!/usr/bin/env python3
"""Each layer's entries and their summed wall time in a ctest run that
ran several layers at once (tools/test.sh's guests' run), from the run's
output log and the labels ctest knows.
  tools/layer-times.py CTEST-DIR OUTPUT-LOG"""
import collections
import json
import re
import subprocess
import sys


def main():
    tests = json.loads(subprocess.run(["ctest", "--test-dir", sys.argv[1], "--show-only=json-v1"],
                                      capture_output=True, text=True, check=True).stdout)["tests"]
    label = {t["name"]: next((p["value"][0] for p in t.get("properties", [])
                              if p["name"] == "LABELS"), "-") for t in tests}
    secs, count = collections.Counter(), collections.Counter()
    with open(sys.argv[2], errors="replace") as f:
        for m in re.finditer(r"Test +#\d+: (\S+) .*? ([\d.]+) sec", f.read()):
            layer = label.get(m.group(1), "-")
            secs[layer] += float(m.group(2))
            count[layer] += 1
    for layer in sorted(secs):
        print("  %-26s %5d s of entry time, %d entries" % (layer, secs[layer], count[layer]))


if __name__ == "__main__":
    main()
