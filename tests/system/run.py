#!/usr/bin/env python3
"""Boot the plain kernel with the root image in a memory disk: the kernel
mounts it as the root and its /sbin/init runs every system test program,
each printing "ok <program>.<case>" or "FAIL <program>.<case>: why",
then "system: N passed, N failed", and reboots (QEMU runs with -no-reboot,
so it exits). A FAIL line, a panic, "init died", a time-out, a missing
summary or one that disagrees with the lines fails the run. The machine's
clock starts at 2020-01-01T00:00:00 UTC, which the time tests expect. The console
is kept in the work directory as system.console."""

import argparse
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
import run as krun  # noqa: E402  (the kernel tests' QEMU runner)

SUMMARY = re.compile(r"^system: (\d+) passed, (\d+) failed\s*$")
RESULT = re.compile(r"^(ok|FAIL) (\S+?)(?::.*)?\s*$")


def judge(out, status, timeout):
    """The problems a boot's console lines and QEMU status show, and the
    ok and FAIL lines."""
    problems = []
    passed = [l for l in out if RESULT.match(l) and l.startswith("ok ")]
    failed = [l for l in out if RESULT.match(l) and l.startswith("FAIL ")]
    summary = [m for m in (SUMMARY.match(l) for l in out) if m]
    if any("Manual root filesystem specification:" in l for l in out):
        problems.append("the root image did not mount")
    if any(l.startswith("panic:") for l in out):
        problems.append("panic")
    if any("init died" in l for l in out):
        problems.append(next(l for l in out if "init died" in l).strip())
    if any(l.startswith("run.py: timed out") for l in out):
        problems.append("timed out after %ds" % timeout)
    if not summary:
        problems.append("no summary")
    else:
        n_pass, n_fail = int(summary[-1].group(1)), int(summary[-1].group(2))
        if (n_pass, n_fail) != (len(passed), len(failed)):
            problems.append("the summary says %d/%d, the console shows %d/%d" %
                            (n_pass, n_fail, len(passed), len(failed)))
    if failed:
        problems.append("%d FAIL lines" % len(failed))
    if not problems and status != 0:
        problems.append("QEMU exit status %s (no reboot?)" % status)
    return problems, passed, failed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True, help="the plain kernel")
    ap.add_argument("--rootimage", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=600)
    args = ap.parse_args()

    os.makedirs(args.work, exist_ok=True)
    shutil.copyfile(args.rootimage, os.path.join(args.work, "root.iso"))
    status, out = krun.boot(os.path.abspath(args.kernel), args.work,
                            ["-m", "128", "-initrd", "root.iso type=md_image",
                             "-rtc", "base=2020-01-01T00:00:00"],
                            "vfs.root.mountfrom=cd9660:/dev/md0", args.timeout,
                            stop_on="Manual root filesystem specification:")
    with open(os.path.join(args.work, "system.console"), "w") as f:
        f.write("\n".join(out) + "\n")

    problems, passed, failed = judge(out, status, args.timeout)
    for l in failed:
        print(l)
    if problems:
        print("system: FAILED (%s)" % "; ".join(problems))
        print("\n".join("  | " + l for l in out[-40:]))
    print("system: %d passed, %d failed" % (len(passed), len(failed)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
