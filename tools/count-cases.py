#!/usr/bin/env python3
"""The closing lines of a test run: cases passed, failed and skipped per
layer, then over all layers.

    count-cases.py BUILD [RUN_STATUS]     the totals of the last run
    count-cases.py --check-labels BUILD   fails when a ctest entry has no layer

Each layer's ctest run leaves a JUnit file (the entries' results) and its
LastTest log (their whole output) in BUILD/Testing/Temporary as
junit_NAME.xml and LastTest_NAME.log. An entry whose harness prints its
own cases ("kernel: N passed, N failed, N skipped") counts those cases;
any other entry counts as one case. An entry that failed though its cases
did not (a crash after the summary, a time-out) counts one failure more.
A run that failed with no failure counted (a build that stopped) says so
in a line of its own, so the totals never read as a clean run.
"""
import glob
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

LAYERS = ["host", "fuzz", "kernel", "system", "wire", "harness"]
CASES = re.compile(r"^(?:host|kernel|system): (\d+) passed, (\d+) failed"
                   r"(?:, (\d+) skipped)?\b", re.M)
SECTION = re.compile(r"^\d+/\d+ Testing: (.+)$", re.M)


def labels(build):
    """Each ctest entry's labels."""
    out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                         capture_output=True, text=True, check=True).stdout
    found = {}
    for test in json.loads(out)["tests"]:
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        found[test["name"]] = props.get("LABELS", [])
    return found


def layer_of(entry_labels):
    for layer in LAYERS:
        if layer in entry_labels:
            return layer
    return "other"


def outputs(log):
    """Each entry's output in a LastTest log (its sections never interleave)."""
    with open(log, errors="replace") as f:
        text = f.read()
    found = {}
    marks = list(SECTION.finditer(text))
    for i, m in enumerate(marks):
        end = marks[i + 1].start() if i + 1 < len(marks) else len(text)
        found[m.group(1).strip()] = text[m.end():end]
    return found


def count(build, run_status):
    tmp = os.path.join(build, "Testing", "Temporary")
    known = labels(build)
    totals = {}
    for junit in sorted(glob.glob(os.path.join(tmp, "junit_*.xml"))):
        name = os.path.basename(junit)[len("junit_"):-len(".xml")]
        log = os.path.join(tmp, "LastTest_%s.log" % name)
        text = outputs(log) if os.path.exists(log) else {}
        for case in ET.parse(junit).getroot().iter("testcase"):
            entry, status = case.get("name"), case.get("status")
            layer = layer_of(known.get(entry, []))
            sums = totals.setdefault(layer, [0, 0, 0])
            found = CASES.findall(text.get(entry, ""))
            if found:
                p = sum(int(x[0]) for x in found)
                f = sum(int(x[1]) for x in found)
                s = sum(int(x[2] or 0) for x in found)
                if status == "fail" and f == 0:
                    f = 1
            else:
                p, f, s = (status == "run", status == "fail", status == "notrun")
            sums[0] += p
            sums[1] += f
            sums[2] += s
    lines = []
    for layer in LAYERS + ["other"]:
        if layer in totals:
            lines.append((layer, totals[layer]))
    failed = sum(t[1] for _, t in lines)
    if run_status != 0 and failed == 0:
        lines.append(("run", [0, 1, 0]))
    for layer, (p, f, s) in lines:
        print("%s: %d passed, %d failed, %d skipped" % (layer, p, f, s))
    p, f, s = (sum(t[i] for _, t in lines) for i in range(3))
    print("total: %d passed, %d failed, %d skipped" % (p, f, s))


def check_labels(build):
    bare = sorted(n for n, l in labels(build).items() if layer_of(l) == "other")
    for name in bare:
        print("no layer label: %s" % name)
    print("harness: %d checks failed" % len(bare))
    return 1 if bare else 0


def main(argv):
    if len(argv) == 3 and argv[1] == "--check-labels":
        return check_labels(argv[2])
    if len(argv) in (2, 3) and not argv[1].startswith("-"):
        count(argv[1], int(argv[2]) if len(argv) == 3 else 0)
        return 0
    print("usage: count-cases.py BUILD [RUN_STATUS] | --check-labels BUILD",
          file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
