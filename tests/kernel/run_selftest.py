#!/usr/bin/env python3
"""The kernel-test harness's own checks: a console that accounts for every
case passes, one with a case line missing fails, a skipped case is counted
apart, and a kernel that hangs is cut off and fails."""

import contextlib
import io
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402

GOOD = ["ktest: start, 3 of 4 cases", "ok a_case", "skipped b_case: needs x",
        "ok c_case", "2 passed, 0 failed, 1 skipped"]


def check(lines, status=1):
    with contextlib.redirect_stdout(io.StringIO()) as out:
        ok, counted = run.check_run("selftest", status, lines)
    return ok, counted, out.getvalue()


def main():
    failures = []

    def expect(cond, what):
        if not cond:
            failures.append(what)

    ok, counted, out = check(GOOD)
    expect(ok and counted == (2, 0, 1), "complete console accepted")
    expect("skipped b_case: needs x" in out, "skipped line printed")

    missing = [l for l in GOOD if l != "ok c_case"]
    ok, _, out = check(missing)
    expect(not ok and "accounted for" in out, "missing case line fails")

    # The summary alone cannot stand in for the lines.
    ok, _, _ = check(missing[:-1] + ["3 passed, 0 failed, 0 skipped"])
    expect(not ok, "summary without its lines fails")

    ok, _, _ = check(["ktest: start, 1 of 1 cases", "skipped a: y",
                      "0 passed, 0 failed, 1 skipped"])
    expect(not ok, "nothing passed fails")

    ok, _, _ = check(GOOD, status=3)
    expect(not ok, "wrong exit status fails")

    # A kernel that hangs after starting: cut off at the time-out.
    with tempfile.TemporaryDirectory() as work:
        fake = os.path.join(work, "fake-qemu")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\necho 'ktest: start, 2 of 2 cases'\n"
                    "echo 'ok a_case'\nexec sleep 60\n")
        os.chmod(fake, 0o755)
        saved = run.QEMU
        run.QEMU = fake
        try:
            status, lines = run.boot("kernel", work, [], "", 2)
        finally:
            run.QEMU = saved
        expect(lines[-1].startswith("run.py: timed out"), "hang is cut off")
        ok, _, _ = check(lines, status)
        expect(not ok, "hang fails the run")

    # The shards deal every configuration to exactly one of them, and the
    # first of each (the long boots) do not pile up on the first shard.
    class Args:
        shard = None

    def dealt(n, units):
        taken = []
        for k in range(1, n + 1):
            run._units[0] = 0
            Args.shard = "%d/%d" % (k, n)
            taken.append([u for u in range(units) if run.shard_takes(Args)])
        return taken

    for n in (1, 4, 8):
        taken = dealt(n, 37)
        expect(sorted(sum(taken, [])) == list(range(37)),
               "%d shards take every configuration once" % n)
    taken = dealt(8, 16)
    expect(taken[0] == [0, 15] and taken[7] == [7, 8], "rounds dealt both ways")
    run._units[0] = 0

    for f in failures:
        print("harness: FAILED: " + f)
    print("harness: %d checks failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
