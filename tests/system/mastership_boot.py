#!/usr/bin/env python3
"""Boots the plain kernel as a generic PC with the boot argument "model=21"
(product type 21, whose control board is ovb) and two internal Ethernet
links, and runs the mastership program alone: it gives both links' units
the machine's TNP address, loads the FPGA model and claims, keeps and loses
mastership through hw.re.mastership on ovb's registers."""

import argparse
import os
import sys

import importlib.util
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
from patience import patience  # noqa: E402  (boot limits that grow with the load)

_spec = importlib.util.spec_from_file_location(
    "platform_boots", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                   "platform_boots.py"))
pb = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(pb)
srun = pb.srun

# Two i82559 links on hubs of their own (fxp0, fxp1).
NICS = ["-netdev", "hubport,id=mst0,hubid=0",
        "-device", "i82559er,netdev=mst0,mac=02:00:00:00:46:01",
        "-netdev", "hubport,id=mst1,hubid=1",
        "-device", "i82559er,netdev=mst1,mac=02:00:00:00:46:02"]
CASES = ("address", "claim_and_refresh", "revoked", "never_granted")


def image(args, work):
    os.makedirs(work, exist_ok=True)
    manifest = os.path.join(work, "select.manifest")
    with open(os.path.join(os.path.dirname(args.rootimage), "root.manifest")) as f:
        lines = f.read()
    for name, text in (("systest.select", "mastership\n"), ("mastership.boot", "21\n")):
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
        lines += "/etc/%s\tfile\t%s\t0444\t0\t0\n" % (name, os.path.join(work, name))
    with open(manifest, "w") as f:
        f.write(lines)
    pb.subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "mkroot.py"),
                       "--xorriso", pb.shutil.which("xorriso") or "xorriso",
                       "--stage", os.path.join(work, "select.stage"),
                       "--out", os.path.join(work, "root.iso"), manifest], check=True,
                      stdout=pb.subprocess.DEVNULL)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--rootimage", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=patience(240))
    args = ap.parse_args()
    work = os.path.join(args.work, "model21")
    image(args, work)
    status, out = pb.boot(args, work, 128, [], extra=NICS, append="model=21")
    with open(os.path.join(work, "console"), "w") as f:
        f.write("\n".join(out) + "\n")
    problems, passed, failed = srun.judge(out, status, args.timeout)
    for case in CASES:
        if not any(l.startswith("ok mastership.%s" % case) for l in passed):
            problems.append("case %s did not pass" % case)
    if any("not the model 21 boot" in l for l in out):
        problems.append("the program did not see the boot's mark")
    if problems:
        print("model21: FAILED (%s)" % "; ".join(problems))
        print("\n".join("  | " + l for l in out[-60:]))
        return 1
    print("model21: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
