#!/usr/bin/env python3
"""Run the host unit tests (through an emulator where 32-bit programs do not
run natively) in a shuffled order and print "N passed, N failed". The seed
is printed; HOST_TEST_SEED=N replays an order. With --each-suite, every
suite runs in a program of its own instead."""

import os
import random
import re
import subprocess
import sys


def each_suite(cmd):
    """Runs every suite on its own: none may lean on another's state."""
    listing = subprocess.run(cmd + ["--gtest_list_tests"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT).stdout.decode()
    suites = [l.split()[0].rstrip(".") for l in listing.splitlines()
              if l and not l.startswith(" ") and l.rstrip().endswith(".")]
    failed = []
    for suite in suites:
        proc = subprocess.run(cmd + ["--gtest_brief=1", "--gtest_filter=%s.*" % suite],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if proc.returncode != 0:
            failed.append(suite)
            sys.stdout.write(proc.stdout.decode("utf-8", "replace"))
    for suite in failed:
        print("host: suite %s fails on its own" % suite)
    print("host: %d suites run alone, %d failed" % (len(suites), len(failed)))
    return 1 if failed or not suites else 0


def main():
    if sys.argv[1:2] == ["--each-suite"]:
        return each_suite(sys.argv[2:])
    seed = int(os.environ.get("HOST_TEST_SEED") or random.randint(1, 99999))
    print("host: shuffled with seed %d (replay with HOST_TEST_SEED=%d)" % (seed, seed))
    cmd = sys.argv[1:] + ["--gtest_brief=1", "--gtest_shuffle",
                          "--gtest_random_seed=%d" % seed]
    # All suites share one 32-bit process: the default use-after-free
    # quarantine (256 MB), spread over every size class the codec suites
    # touch, grows the heap past the address space. 64 MB keeps the heap
    # near 600 MB; each suite alone still runs with the default.
    env = dict(os.environ)
    opts = env.get("ASAN_OPTIONS", "")
    if "quarantine_size_mb" not in opts:
        env["ASAN_OPTIONS"] = (opts + ":" if opts else "") + "quarantine_size_mb=64"
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    out = proc.stdout.decode("utf-8", "replace")
    sys.stdout.write(out)
    total = re.search(r"^\[=+\] (\d+) tests? from .* ran", out, re.M)
    passed = re.search(r"^\[  PASSED  \] (\d+) test", out, re.M)
    if total is None:
        print("host: the test program ended early (status %d)" % proc.returncode)
        print("host: 0 passed, 1 failed")
        return 1
    n = int(total.group(1))
    p = int(passed.group(1)) if passed else 0
    skipped = re.search(r"^\[  SKIPPED \] (\d+) test", out, re.M)
    s = int(skipped.group(1)) if skipped else 0
    print("host: %d passed, %d failed (seed %d)" % (p, n - p - s, seed))
    return 0 if proc.returncode == 0 and p + s == n else 1


if __name__ == "__main__":
    sys.exit(main())
