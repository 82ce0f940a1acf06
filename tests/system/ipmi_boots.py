#!/usr/bin/env python3
"""Boots the plain kernel beside QEMU's simulated BMC (KCS on ISA, described
by SMBIOS type 38) and runs the ipmi program: once with the BMC to talk to
("bmc": the node's cases and a watchdog armed and disarmed), once with the
BMC behind a PCI function of the IPMI class ("pci", the same cases), once
behind a BT interface the driver refuses ("bt": no node), and once
where the program arms the BMC watchdog through "fido" and stops patting:
the BMC must reset the machine (QEMU ends under -no-reboot)."""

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

# The identity tests/system/ipmi.c checks.
BMC = ["-M", "pc,smbios-entry-point-type=32",
       "-device", "ipmi-bmc-sim,id=bmc0,device_rev=3,fwrev1=5,fwrev2=0x17,"
       "mfg_id=0x012345,product_id=0x6789",
       "-device", "isa-ipmi-kcs,bmc=bmc0"]
# The same BMC behind the PCI class function (BAR spacing probed).
BMC_PCI = BMC[:4] + ["-device", "pci-ipmi-kcs,bmc=bmc0"]
CONSOLE_PCI = ["ipmi0: using KSC interface",
               "ipmi0: IPMI device rev. 3, firmware rev. 5.23, version 2.0",
               "ipmi0: Attached watchdog"]
# QEMU's simulator answers no Get Channel Info: no channel is counted.
CONSOLE = ["ipmi0: KCS mode found at io 0xca2 alignment 0x1 on isa",
           "ipmi0: IPMI device rev. 3, firmware rev. 5.23, version 2.0",
           "ipmi0: Number of channels 0",
           "ipmi0: Attached watchdog"]


NOT_CONSOLE = ["ipmi0: Clear flags is busy", "ipmi0: Clear flags illegal",
               "ipmi0: Failed", "ipmi0: Timed out", "ipmi0: Bad completion",
               "ipmi0: Short reply", "ipmi0: KCS:", "ipmi0: KCS error"]


def image(args, work, mode):
    os.makedirs(work, exist_ok=True)
    manifest = os.path.join(work, "select.manifest")
    with open(os.path.join(os.path.dirname(args.rootimage), "root.manifest")) as f:
        lines = f.read()
    for name, text in (("systest.select", "ipmi\n"), ("ipmi.mode", mode + "\n")):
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


def check_bmc(args, name="bmc", extra=BMC, console=CONSOLE):
    work = os.path.join(args.work, name)
    image(args, work, "bmc")
    status, out = pb.boot(args, work, 128, [], extra=extra)
    problems, passed, failed = srun.judge(out, status, args.timeout)
    for want in console:
        if not any(want in l for l in out):
            problems.append("no %r on the console" % want)
    # The simulator answers every start-up request: no complaint of them.
    for bad in NOT_CONSOLE:
        if any(bad in l for l in out):
            problems.append("%r on the console" % bad)
    return problems, out


def check_bt(args):
    """A BT interface is described but not driven: no node."""
    work = os.path.join(args.work, "bt")
    image(args, work, "")
    status, out = pb.boot(args, work, 128, [], extra=BMC[:4] + ["-device", "isa-ipmi-bt,bmc=bmc0"])
    problems, passed, failed = srun.judge(out, status, args.timeout)
    if not any("ipmi0: BT mode is unsupported" in l for l in out):
        problems.append("no BT refusal on the console")
    return problems, out


def check_dog(args):
    work = os.path.join(args.work, "dog")
    image(args, work, "dog")
    status, out = pb.boot(args, work, 128, [], extra=BMC)
    problems = []
    if not any("ipmi: watchdog armed" in l for l in out):
        problems.append("the program never armed the watchdog")
    if any("still running" in l or l.startswith("run.py: timed out") for l in out):
        problems.append("the BMC did not reset the machine")
    if any("ipmi.watchdog_fires" in l for l in out):
        problems.append("the case ended instead of the machine")
    return problems, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--rootimage", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=patience(240))
    ap.add_argument("--only", help="run only these boots (comma-separated: bmc, dog, pci, bt)")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    failures = 0
    checks = (("bmc", check_bmc), ("dog", check_dog),
              ("pci", lambda a: check_bmc(a, "pci", BMC_PCI, CONSOLE_PCI)), ("bt", check_bt))
    for name, fn in checks:
        if args.only and name not in args.only.split(","):
            continue
        problems, out = fn(args)
        with open(os.path.join(args.work, name + ".console"), "w") as f:
            f.write("\n".join(out) + "\n")
        if problems:
            failures += 1
            print("%s: FAILED (%s)" % (name, "; ".join(problems)))
            print("\n".join("  | " + l for l in out[-40:]))
        else:
            print("%s: ok" % name)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
