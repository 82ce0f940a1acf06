#!/usr/bin/env python3
"""Boots the plain kernel once per row of a table of SMBIOS descriptions
and runs the platform program, which reads the hw.re nodes against the
row the image carries in /etc/platform.row; one row arms a 2-second soft
watchdog and must end in its panic, one sends an NMI from QEMU's monitor,
which the generic PC's model does not take for its watchdog; and the
CMOS row keeps a byte and its checksum across a guest reboot."""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

import importlib.util

# The system tests' runner (its judge) and, through it, the kernel tests'
# QEMU runner.
_spec = importlib.util.spec_from_file_location(
    "system_run", os.path.join(os.path.dirname(os.path.abspath(__file__)), "run.py"))
srun = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(srun)
krun = srun.krun

EMERSON = "Emerson Net Pwr EC"

# name, -m in MB, QEMU's -smbios arguments, the row (None: left out).
ROWS = [
    ("generic", 128, [], dict(type=0, model="tamsi", name="", watchdog=1)),
    ("unmatched-maker", 128, ["type=2,manufacturer=Kestova,product=RE-K1"],
     dict(type=0, model="tamsi", name="", watchdog=1)),
    ("emerson-sfc", 128, ["type=2,manufacturer=%s,product=CPCI-8xx    " % EMERSON],
     dict(type=21, model="emerson", name="RE-KSFC")),
    ("emerson-le-256m", 256, ["type=2,manufacturer=%s,product=CPCI-8xx LE   " % EMERSON],
     dict(type=129, model="emerson", name="RE-KLCC-16G")),
    ("emerson-unknown", 128, ["type=2,manufacturer=%s,product=CPCI-999" % EMERSON],
     dict(type=0, model="tamsi", name="Tamsi")),
    ("force-765", 128, ["type=0,version=FV7.65", "type=2,manufacturer=FORCE COMPUTERS,product=CPCI-765"],
     dict(type=3, model="force", biosversion="FV7.65")),
    ("force-766", 128, ["type=0,version=FV7.66", "type=2,manufacturer=FORCE COMPUTERS,product=CPCI-766"],
     dict(type=4, model="force", biosversion="FV7.66")),
    ("ibm-hs21", 128, ["type=0,version=-[LJE1A]-", "type=1,product=IBM eServer BladeCenter HS21",
                       "type=2,manufacturer=IBM,product=Blade"],
     dict(type=19, model="ibm", name="RE-KHS21", blade=1, biosversion="-[LJE1A]-")),
    # An IBM board that is not the blade: its SMBIOS BIOS version stays,
    # the signature searches find nothing, the generic PC is chosen.
    ("ibm-other", 128, ["type=0,version=-[XYZ9]-", "type=1,product=IBM System x3650",
                        "type=2,manufacturer=IBM,product=Board"],
     dict(type=0, model="tamsi", blade=0, biosversion="-[XYZ9]-")),
]


def row_text(row):
    return "".join("%s=%s\n" % (k, v) for k, v in row.items())


def make_image(args, work, row):
    """The root image with the platform program selected and the row."""
    os.makedirs(work, exist_ok=True)
    files = {"systest.select": "platform\n", "platform.row": row_text(row)}
    with open(os.path.join(os.path.dirname(args.rootimage), "root.manifest")) as f:
        lines = f.read()
    for name, text in files.items():
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
        lines += "/etc/%s\tfile\t%s\t0444\t0\t0\n" % (name, os.path.join(work, name))
    manifest = os.path.join(work, "select.manifest")
    with open(manifest, "w") as f:
        f.write(lines)
    subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "mkroot.py"),
                    "--xorriso", shutil.which("xorriso") or "xorriso",
                    "--stage", os.path.join(work, "select.stage"),
                    "--out", os.path.join(work, "root.iso"), manifest], check=True,
                   stdout=subprocess.DEVNULL)


def boot(args, work, mem, smbios, extra=(), on_line=None, stop_on=None):
    qemu = ["-m", str(mem), "-initrd", "root.iso type=md_image"]
    for s in smbios:
        qemu += ["-smbios", s]
    return krun.boot(os.path.abspath(args.kernel), work, qemu + list(extra),
                     "vfs.root.mountfrom=cd9660:/dev/md0", args.timeout,
                     stop_on=stop_on or "Manual root filesystem specification:",
                     on_line=on_line)


def check_row(args, name, mem, smbios, row):
    work = os.path.join(args.work, name)
    make_image(args, work, row)
    status, out = boot(args, work, mem, smbios)
    problems, passed, failed = srun.judge(out, status, args.timeout)
    if not passed:
        problems.append("no case passed")
    return problems, out


def check_panic(args):
    """A 2-second arm without a re-arm: the soft watchdog's panic."""
    row = dict(type=0, panic=1)
    work = os.path.join(args.work, "dogpanic")
    make_image(args, work, row)
    status, out = boot(args, work, 128, [], stop_on="panic: Loss of soft watchdog")
    problems = []
    for want in ("@arming 2 s", "WATCHDOG_TIMER : Loss of soft watchdog",
                 "panic: Loss of soft watchdog"):
        if not any(want in l for l in out):
            problems.append("no %r" % want)
    return problems, out


def qmp_nmi(port, seen, done):
    """Sends an NMI once the program runs; records QMP's answers."""
    deadline = time.monotonic() + 60
    while not seen.is_set() and time.monotonic() < deadline:
        time.sleep(0.2)
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        f = s.makefile("rw")
        f.readline()
        for cmd in ('{"execute":"qmp_capabilities"}', '{"execute":"inject-nmi"}'):
            f.write(cmd + "\n")
            f.flush()
            done.append(f.readline().strip())
        s.close()
    except OSError as e:
        done.append("qmp: %s" % e)


def check_nmi(args):
    """An NMI on the generic PC: no watchdog took it, no panic."""
    row = dict(type=0, model="tamsi", name="")
    work = os.path.join(args.work, "nmi")
    make_image(args, work, row)
    port = krun.free_tcp_port()
    seen, answers = threading.Event(), []

    def on_line(text, proc):
        if text.startswith("@hw.re.type="):
            seen.set()
    t = threading.Thread(target=qmp_nmi, args=(port, seen, answers))
    t.start()
    status, out = boot(args, work, 128, [], ["-qmp", "tcp:127.0.0.1:%d,server,nowait" % port],
                       on_line=on_line)
    t.join(30)
    problems, passed, failed = srun.judge(out, status, args.timeout)
    if len(answers) != 2 or any('"error"' in a for a in answers):
        problems.append("QMP answered %r" % answers)
    if any("Hardware watchdog timeout" in l for l in out):
        problems.append("the NMI was taken for the watchdog")
    return problems, out


def check_cmos_reboot(args):
    """The test kernel writes boot choices and a reason bit on the qzp
    board, resets the guest (no -no-reboot here) and reads them back on
    the next boot."""
    cmd = [krun.QEMU, "-M", "pc", "-m", "256", "-display", "none", "-serial", "stdio",
           "-monitor", "none", "-nodefaults",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-smbios", "type=2,manufacturer=%s,product=CPCI-8xx LE   " % EMERSON,
           "-kernel", os.path.abspath(args.ktest_kernel),
           "-append", "ktest.select=platform_cmos_reboot ktest.cmos_reboot=1"]
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL, timeout=args.timeout)
        out, status = p.stdout.decode("utf-8", "replace").splitlines(), p.returncode
    except subprocess.TimeoutExpired as e:
        out, status = (e.stdout or b"").decode("utf-8", "replace").splitlines(), None
    problems = []
    for want in ("platform_cmos_reboot: first boot", "platform_cmos_reboot: second boot",
                 "ok platform_cmos_reboot", "1 passed, 0 failed, 0 skipped"):
        if not any(l.strip() == want for l in out):
            problems.append("no %r" % want)
    if status != 1:
        problems.append("QEMU exit status %s" % status)
    return problems, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--rootimage", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--ktest-kernel", required=True, help="the test kernel")
    ap.add_argument("--timeout", type=int, default=120)
    ap.add_argument("--only", help="run only this row")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    checks = [(n, lambda n=n, m=m, s=s, r=r: check_row(args, n, m, s, r)) for n, m, s, r in ROWS]
    checks += [("dogpanic", lambda: check_panic(args)), ("nmi", lambda: check_nmi(args)),
               ("cmos-reboot", lambda: check_cmos_reboot(args))]
    failures = 0
    checks = [(n, fn) for n, fn in checks if not args.only or n == args.only]
    for name, fn in checks:
        problems, out = fn()
        with open(os.path.join(args.work, name + ".console"), "w") as f:
            f.write("\n".join(out) + "\n")
        if problems:
            failures += 1
            print("%s: FAILED (%s)" % (name, "; ".join(problems)))
            print("\n".join("  | " + l for l in out[-30:]))
        else:
            print("%s: ok" % name)
    print("system: %d passed, %d failed" % (len(checks) - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
