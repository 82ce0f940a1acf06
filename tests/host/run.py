#!/usr/bin/env python3
"""Run the host unit tests (through an emulator where 32-bit programs do not
run natively) and print "host: N passed, N failed, N skipped".

With --each-suite (the program's own main, host/main.cc), every suite runs
once, in a process of its own (forked from the program before any test
ran, so none may lean on what another left), its cases in a shuffled
order (so none may lean on what an earlier case of its suite left). The
seed is printed; HOST_TEST_SEED=N replays an order.

Without it, or with a filter (--gtest_filter=..., as `tools/test.sh one
host` passes), the chosen cases run shuffled in one order instead, dealt round
HOST_TEST_SHARDS programs (16 by default, or one per CPU where there are
more: a 32-bit program holding a larger share of the cases runs out of
address space under the sanitizers), one per CPU at a time."""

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


def each_suite(cmd, seed):
    """Runs every suite on its own (the program forks a child per suite,
    one per CPU at a time), each suite's cases shuffled."""
    print("host: each suite alone, shuffled with seed %d (replay with HOST_TEST_SEED=%d)"
          % (seed, seed))
    sys.stdout.flush()
    rc, out = run(cmd + ["--each-suite", "--gtest_brief=1", "--gtest_shuffle",
                         "--gtest_random_seed=%d" % seed])
    sys.stdout.write(out)
    if not re.search(r"^host: \d+ suites run alone, 0 failed$", out, re.M) or \
            not re.search(r"^host: \d+ passed, 0 failed, \d+ skipped$", out, re.M):
        rc = rc or 1
    return rc


def brief(out):
    """The output as --gtest_brief=1 gives it: without the lines of each
    case started and passed and each suite begun and ended."""
    kept, after_suite = [], False
    for line in out.splitlines(True):
        if after_suite and line.strip() == "":
            after_suite = False
            continue
        after_suite = line.startswith("[----------]") and line.rstrip().endswith("total)")
        if line.startswith(("[ RUN      ]", "[       OK ]", "[----------]")):
            continue
        kept.append(line)
    return "".join(kept)


def shard(cmd, seed, index, count):
    env = dict(os.environ, GTEST_TOTAL_SHARDS=str(count), GTEST_SHARD_INDEX=str(index))
    # A 32-bit process under an emulator has less room than the
    # default use-after-free quarantine (256 MB) spread over every size
    # class the codec suites touch.
    opts = env.get("ASAN_OPTIONS", "")
    if "quarantine_size_mb" not in opts:
        env["ASAN_OPTIONS"] = (opts + ":" if opts else "") + "quarantine_size_mb=64"
    # Not brief: the names of the cases that passed name a program that
    # failed only at its exit (a leak report).
    rc, out = run(cmd + ["--gtest_shuffle", "--gtest_random_seed=%d" % seed], env)
    ran = re.findall(r"^\[ +(?:OK|SKIPPED) \] (\S+) \(", out, re.M)
    out = brief(out)
    total = re.search(r"^\[=+\] (\d+) tests? from .* ran", out, re.M)
    passed = re.search(r"^\[  PASSED  \] (\d+) test", out, re.M)
    skipped = re.search(r"^\[  SKIPPED \] (\d+) test", out, re.M)
    if total is None:
        return rc, out, None, ran
    return rc, out, (int(total.group(1)), int(passed.group(1)) if passed else 0,
                     int(skipped.group(1)) if skipped else 0), ran


def main():
    seed = int(os.environ.get("HOST_TEST_SEED") or random.randint(1, 99999))
    cmd = sys.argv[1:]
    if cmd[:1] == ["--each-suite"]:
        cmd = cmd[1:]
        if not any(a.startswith("--gtest_filter") for a in cmd) and \
                not os.environ.get("GTEST_FILTER"):
            return each_suite(cmd, seed)
    count = int(os.environ.get("HOST_TEST_SHARDS") or max(16, WORKERS))
    print("host: shuffled with seed %d in %d programs (replay with HOST_TEST_SEED=%d"
          " HOST_TEST_SHARDS=%d)" % (seed, count, seed, count))
    with concurrent.futures.ThreadPoolExecutor(min(count, WORKERS)) as pool:
        results = list(pool.map(lambda i: shard(cmd, seed, i, count), range(count)))
    n = p = s = 0
    exits = 0
    ok = True
    for i, (rc, out, counts, ran) in enumerate(results):
        if rc != 0 or counts is None or counts[1] + counts[2] != counts[0]:
            ok = False
            sys.stdout.write(out)
        if counts is None:
            print("host: program %d of %d ended early (status %d)" % (i, count, rc))
            n += 1
            continue
        n, p, s = n + counts[0], p + counts[1], s + counts[2]
        if rc != 0 and counts[1] + counts[2] == counts[0]:
            # Every case passed, yet the program failed: one failure more.
            exits += 1
            print("host: program %d of %d failed at its exit (status %d), its cases passed: %s"
                  % (i, count, rc, " ".join(ran)))
    print("host: %d passed, %d failed, %d skipped" % (p, n - p - s + exits, s))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
