#!/usr/bin/env python3
"""Run the host unit tests (through an emulator where 32-bit programs do not
run natively) in a shuffled order and print "N passed, N failed". The tests
are dealt round HOST_TEST_SHARDS programs (16 by default, or one per CPU
where there are more: a 32-bit program holding a larger share of the cases
runs out of address space under the sanitizers), one per CPU at a time,
each in its own shuffled order, so every program still mixes cases of every
suite. The seed is printed; HOST_TEST_SEED=N replays an order. With
--each-suite, every suite runs in a process of its own instead."""

import concurrent.futures
import os
import random
import re
import subprocess
import sys

# Programs run at once: one per CPU, at least two.
WORKERS = max(2, len(os.sched_getaffinity(0)))


def run(cmd, env=None):
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    return proc.returncode, proc.stdout.decode("utf-8", "replace")


def each_suite(cmd):
    """Runs every suite on its own (the program forks a child per suite,
    one per CPU at a time): none may lean on another's state."""
    rc, out = run(cmd + ["--each-suite", "--gtest_brief=1"])
    sys.stdout.write(out)
    if not re.search(r"^host: \d+ suites run alone, 0 failed$", out, re.M):
        rc = rc or 1
    return rc


def shard(cmd, seed, index, count):
    env = dict(os.environ, GTEST_TOTAL_SHARDS=str(count), GTEST_SHARD_INDEX=str(index))
    # A 32-bit process under an emulator has less room than the
    # default use-after-free quarantine (256 MB) spread over every size
    # class the codec suites touch.
    opts = env.get("ASAN_OPTIONS", "")
    if "quarantine_size_mb" not in opts:
        env["ASAN_OPTIONS"] = (opts + ":" if opts else "") + "quarantine_size_mb=64"
    rc, out = run(cmd + ["--gtest_brief=1", "--gtest_shuffle",
                         "--gtest_random_seed=%d" % seed], env)
    total = re.search(r"^\[=+\] (\d+) tests? from .* ran", out, re.M)
    passed = re.search(r"^\[  PASSED  \] (\d+) test", out, re.M)
    skipped = re.search(r"^\[  SKIPPED \] (\d+) test", out, re.M)
    if total is None:
        return rc, out, None
    return rc, out, (int(total.group(1)), int(passed.group(1)) if passed else 0,
                     int(skipped.group(1)) if skipped else 0)


def main():
    if sys.argv[1:2] == ["--each-suite"]:
        return each_suite(sys.argv[2:])
    seed = int(os.environ.get("HOST_TEST_SEED") or random.randint(1, 99999))
    count = int(os.environ.get("HOST_TEST_SHARDS") or max(16, WORKERS))
    print("host: shuffled with seed %d in %d programs (replay with HOST_TEST_SEED=%d"
          " HOST_TEST_SHARDS=%d)" % (seed, count, seed, count))
    cmd = sys.argv[1:]
    with concurrent.futures.ThreadPoolExecutor(min(count, WORKERS)) as pool:
        results = list(pool.map(lambda i: shard(cmd, seed, i, count), range(count)))
    n = p = s = 0
    ok = True
    for i, (rc, out, counts) in enumerate(results):
        if rc != 0 or counts is None or counts[1] + counts[2] != counts[0]:
            ok = False
            sys.stdout.write(out)
        if counts is None:
            print("host: program %d of %d ended early (status %d)" % (i, count, rc))
            n += 1
            continue
        n, p, s = n + counts[0], p + counts[1], s + counts[2]
    print("host: %d passed, %d failed (seed %d)" % (p, n - p - s, seed))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
