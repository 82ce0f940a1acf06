#!/usr/bin/env python3
"""The host runner (run.py over host/main.cc) against a program whose
suites' verdicts are known (runner_cases.cc): each suite runs alone, so one
that leans on another fails; a leak or a crash fails its suite though no
case failed; each suite's cases run shuffled by the seed; the counts add
up; a filter runs the chosen cases only, and a program that failed only
at its exit counts as a failure there too.

    run_selftest.py RUN_PY [EMULATOR...] PROGRAM"""
import os
import re
import subprocess
import sys

FAILS_ALONE = {"RunnerLeans", "RunnerLeaks", "RunnerCrashes"}
PASSES_ALONE = {"RunnerSets", "RunnerPlain"}
problems = []


def check(ok, what):
    if not ok:
        problems.append(what)


def run(cmd, seed, *extra):
    env = dict(os.environ, HOST_TEST_SEED=str(seed))
    env.pop("GTEST_FILTER", None)
    p = subprocess.run([sys.executable] + cmd + list(extra), env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return p.returncode, p.stdout


def counts(out):
    m = re.findall(r"^host: (\d+) passed, (\d+) failed, (\d+) skipped$", out, re.M)
    return tuple(int(x) for x in m[-1]) if len(m) == 1 else None


def main():
    cmd = sys.argv[1:2] + ["--each-suite"] + sys.argv[2:]
    ordered = set()
    for seed in range(1, 9):
        rc, out = run(cmd, seed)
        failed = set(re.findall(r"^host: suite (\S+) fails on its own$", out, re.M))
        check(rc != 0, "seed %d: a run with failing suites exited 0" % seed)
        check(FAILS_ALONE <= failed, "seed %d: not failed alone: %s" % (seed, FAILS_ALONE - failed))
        check(not (PASSES_ALONE & failed), "seed %d: failed alone: %s" % (seed, PASSES_ALONE & failed))
        check(re.search(r"^host: 6 suites run alone, %d failed$" % len(failed), out, re.M),
              "seed %d: no line for the 6 suites" % seed)
        check(re.search(r"^host: suite RunnerCrashes ended by signal \d+$", out, re.M),
              "seed %d: the crash not reported" % seed)
        # Sets 1, Plain 2 (+1 skipped), Leaks 1 passed and its leak one
        # failure, Leans 1 failure, Crashes one failure, Ordered 2 passed
        # or 1 and 1.
        bad = "RunnerOrdered" in failed
        ordered.add(bad)
        want = (4 + (1 if bad else 2), 3 + (1 if bad else 0), 1)
        check(counts(out) == want, "seed %d: counts %s, not %s" % (seed, counts(out), want))
        rc2, out2 = run(cmd, seed)
        check(counts(out2) == counts(out), "seed %d: the same seed gave another result" % seed)
    check(ordered == {True, False}, "the suites' cases were not shuffled by the seed")
    rc, out = run(cmd, 1, "--gtest_filter=RunnerPlain.*")
    check(rc == 0 and counts(out) == (2, 0, 1), "a filtered run: status %d, counts %s" % (rc, counts(out)))
    # A program whose cases all passed but whose exit failed it (the leak
    # report) is a failure in the totals too, and named.
    for flt in ("RunnerLeaks.*", "RunnerLeaks.*:RunnerPlain.*"):
        rc, out = run(cmd, 1, "--gtest_filter=" + flt)
        c = counts(out)
        check(rc != 0 and c is not None and c[1] >= 1,
              "a filtered run of %s: status %d, counts %s" % (flt, rc, c))
        check(re.search(r"^host: program \d+ of \d+ failed .*RunnerLeaks\.ABlockNeverFreed", out, re.M),
              "a filtered run of %s: the leaking program not named" % flt)
    for p in problems:
        print("FAIL: " + p)
    print("harness: %d checks failed" % len(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
