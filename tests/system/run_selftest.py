#!/usr/bin/env python3
"""Checks how tests/system/run.py judges a boot: consoles made up here,
each with the problems it must report (none for the good one)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402

GOOD = ["Trying to mount root from cd9660:/dev/md0", "ok a.one", "ok a.two",
        "system: 2 passed, 0 failed", "Rebooting..."]

CASES = [
    # name, console, QEMU status, the problems expected (substrings)
    ("good", GOOD, 0, []),
    ("a FAIL line", ["ok a.one", "FAIL a.two: a.c:3: x == 1",
                     "system: 1 passed, 1 failed"], 0, ["1 FAIL lines"]),
    ("a panic", GOOD[:2] + ["panic: pgadjustjobc: negative count"], None,
     ["panic", "no summary"]),
    ("no summary", GOOD[:3], 0, ["no summary"]),
    ("a summary the lines do not show", ["ok a.one", "system: 2 passed, 0 failed"], 0,
     ["the summary says 2/0, the console shows 1/0"]),
    ("init died", GOOD[:2] + ["init died (signal 11, exit 0)"], None,
     ["init died", "no summary"]),
    ("a time-out", GOOD[:2] + ["run.py: timed out after 600s"], None,
     ["timed out", "no summary"]),
    ("no root", ["Manual root filesystem specification:"], None,
     ["did not mount", "no summary"]),
    ("no reboot", GOOD[:-1], None, ["QEMU exit status None"]),
    ("a module declared twice", ["module tosk already present!"] + GOOD, 0,
     ["module tosk already present!"]),
    ("a module loaded twice at run time", GOOD[:1] + ["module hello already present!"] + GOOD[1:],
     0, []),
    # Skips are for boots by hand: under the harness one means the fixed
    # date or the serial line's far end went missing.
    ("a skipped case", ["ok a.one", "skip time.wall_clock: the clock did not start",
                        "system: 1 passed, 0 failed, 1 skipped", "Rebooting..."], 0,
     ["1 cases skipped: skip time.wall_clock"]),
    ("a skipped program", GOOD[:3] + ["skip sioterm: no host at the far end",
                                      "system: 2 passed, 0 failed, 1 skipped",
                                      "Rebooting..."], 0, ["1 cases skipped"]),
]


def main():
    bad = 0
    for name, out, status, want in CASES:
        problems, _, _ = run.judge(out, status, 600)
        text = "; ".join(problems)
        ok = all(w in text for w in want) and (want or not problems) and \
            len(problems) == len(want)
        if not ok:
            print("FAIL %s: got %r, want %r" % (name, problems, want))
            bad += 1
    print("system harness: %d of %d judged as expected" % (len(CASES) - bad, len(CASES)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
