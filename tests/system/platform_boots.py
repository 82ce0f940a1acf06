#!/usr/bin/env python3
"""Boots the plain kernel once per row of a table of SMBIOS descriptions
and runs the platform program, which reads the hw.re nodes against the
row the image carries in /etc/platform.row; one row arms a 2-second soft
watchdog and must end in its panic, one sends an NMI from QEMU's monitor,
which the generic PC's model does not take for its watchdog; and the
CMOS rows keep a byte and its checksum, and the boot devices, across a
guest reboot. The product rows give the blade its bay data in OEM
strings (token and hexadecimal forms) and the generic PC its boot
arguments. Boots run three at a time."""

import argparse
import concurrent.futures
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

import importlib.util
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
from patience import patience  # noqa: E402  (boot limits that grow with the load)

# The system tests' runner (its judge) and, through it, the kernel tests'
# QEMU runner.
_spec = importlib.util.spec_from_file_location(
    "system_run", os.path.join(os.path.dirname(os.path.abspath(__file__)), "run.py"))
srun = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(srun)
krun = srun.krun

EMERSON = "Emerson Net Pwr EC"
# A verbose boot's lines when neither chipset nor super-I/O GPIO is there.
GPIO_ABSENT = ["Did not find the PCI-ISA bridge for GPIO initialization",
               "gpio: no chipset GPIO, the Emerson board driver is not started"]

HS21 = ["type=0,version=-[LJE1A]-", "type=1,product=IBM eServer BladeCenter HS21"]
TOKENS = "$BDV1-XUL1-SD1-PSD5-REP01-REB02-PRDQ917"


def blade(location, *oem):
    return HS21 + ["type=2,manufacturer=IBM,product=Blade,location=%s" % location] + [
        "type=11,value=%s" % v for v in oem]


# name, -m in MB, QEMU's -smbios arguments, the row (None: left out),
# and optionally the boot arguments and console lines the boot must show.
ROWS = [
    ("generic", 128, [], dict(type=0, model="tamsi", name="Tamsi", watchdog=1, product="tamsi",
                              slotid=0, psd=0, hostname="re0", simulation=0, fpcslots=8,
                              gpio=0)),
    ("unmatched-maker", 128, ["type=2,manufacturer=Kestova,product=RE-K1"],
     dict(type=0, model="tamsi", name="Tamsi", watchdog=1)),
    # The Emerson records name the board GPIO driver; QEMU's LPC bridges
    # (PIIX3 here, ICH9 on q35) are not chipset GPIO parts and nothing
    # answers at 0x2E: the node is made, the driver stays off.
    ("emerson-sfc", 128, ["type=2,manufacturer=%s,product=CPCI-8xx    " % EMERSON],
     dict(type=21, model="emerson", name="RE-KSFC", gpio=1), "-v", GPIO_ABSENT),
    ("emerson-sfc-q35", 128, ["type=2,manufacturer=%s,product=CPCI-8xx    " % EMERSON],
     dict(type=21, model="emerson", gpio=1), "-v", GPIO_ABSENT, ["-M", "q35"]),
    ("emerson-le-256m", 256, ["type=2,manufacturer=%s,product=CPCI-8xx LE   " % EMERSON],
     dict(type=129, model="emerson", name="RE-KLCC-16G")),
    ("emerson-unknown", 128, ["type=2,manufacturer=%s,product=CPCI-999" % EMERSON],
     dict(type=0, model="tamsi", name="Tamsi")),
    ("force-765", 128, ["type=0,version=FV7.65", "type=2,manufacturer=FORCE COMPUTERS,product=CPCI-765"],
     dict(type=3, model="force", biosversion="FV7.65", bootdevs=1)),
    ("force-766", 128, ["type=0,version=FV7.66", "type=2,manufacturer=FORCE COMPUTERS,product=CPCI-766"],
     dict(type=4, model="force", biosversion="FV7.66")),
    ("ibm-hs21", 128, HS21 + ["type=2,manufacturer=IBM,product=Blade"],
     dict(type=19, model="ibm", name="RE-KHS21", blade=1, biosversion="-[LJE1A]-",
          product="tamsi", psd=0), "", ["Blade bay data not found"]),
    # The blade in bay 2 of the token data: routing engine 1 of domain 5.
    # A later OEM string comes first; one without the mark is skipped.
    ("blade-token", 128, blade("Bay 2", "other text", TOKENS, "$BD"),
     dict(type=19, blade=1, product="q917", slotid=1, psd=5, hostname="psd5-re1"), "",
     ["There are 3 strings", "string 2 - " + TOKENS,
      "Initializing XUL RE blade with psd id 5", "XUL blade: Setting model type to Q917"]),
    # The hexadecimal form: Q482, domain 3, bays 3 and 4, control system 2.
    ("blade-hex", 128, blade("Bay 3", "$BD29080343"),
     dict(type=19, blade=1, product="q482", slotid=0, psd=3, hostname="psd3-re0"), "",
     ["XUL blade: Setting model type to Q482"]),
    ("blade-other-bay", 128, blade("Bay 5", TOKENS),
     dict(type=19, blade=1, product="tamsi", slotid=0, psd=0, hostname="re0"), "",
     ["Physical slot 5 does not match slots (1 or 2) in BBD"]),
    # A location too short to hold a bay number is bay 0.
    ("blade-short-location", 128, blade("B2", TOKENS),
     dict(type=19, blade=1, product="tamsi", psd=0), "",
     ["Physical slot 0 does not match slots (1 or 2) in BBD"]),
    ("blade-identical-bays", 128, blade("Bay 2", "$BDV1-XUL1-SD1-PSD5-REP02-REB02-PRDQ917"),
     dict(type=19, blade=1, product="tamsi", psd=0), "",
     ["Blade bay data error - Identical RE0 & RE1 slot (rep02-reb02)"]),
    # Boot arguments of the generic PC: an illegal chassis id and a model.
    ("generic-cid-model", 128, [],
     dict(type=0, product="qzp", simulation=1, hostname="re0", fpcslots=8), "cid=17 model=49",
     ["Illegal chassis ID 17 in boot arg, using default 0"]),
    ("generic-cid16", 128, [],
     dict(type=0, product="w309", simulation=1, hostname="unknown", fpcslots=32),
     "cid=16 model=20",
     ["INFO: Got chassis ID 16 from boot arg", "Unable to set TARNO hostname for chassis 16, RE 0"]),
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


def boot(args, work, mem, smbios, extra=(), on_line=None, stop_on=None, append=""):
    qemu = ["-m", str(mem), "-initrd", "root.iso type=md_image"]
    for s in smbios:
        qemu += ["-smbios", s]
    return krun.boot(os.path.abspath(args.kernel), work, qemu + list(extra),
                     ("vfs.root.mountfrom=cd9660:/dev/md0 " + append).strip(), args.timeout,
                     stop_on=stop_on or "Manual root filesystem specification:",
                     on_line=on_line)


def check_row(args, name, mem, smbios, row, append="", console=(), extra=()):
    work = os.path.join(args.work, name)
    make_image(args, work, row)
    status, out = boot(args, work, mem, smbios, extra=extra, append=append)
    problems, passed, failed = srun.judge(out, status, args.timeout)
    if not passed:
        problems.append("no case passed")
    for want in console:
        if not any(want in l for l in out):
            problems.append("no %r on the console" % want)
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


# What the kernel prints for an NMI on this board, with the debugger's
# stop that follows it; it can land inside a line the program is writing.
NMI_TEXTS = ("NMI ISA ", "NMI ... going to debugger", "RAM parity error",
             "I/O channel check", "EISA I/O port status error", "EISA bus timeout",
             "EISA watchdog timer expired", "[thread pid ", "Stopped at", "db> ")


def without_nmi_lines(out):
    """The console lines with the kernel's NMI lines taken out and a line
    they split joined again."""
    lines, head = [], ""
    for line in out:
        at = min((i for i in (line.find(t) for t in NMI_TEXTS) if i >= 0), default=-1)
        if at < 0:
            lines.append(head + line)
            head = ""
        elif at > 0 or head:
            head += line[:at]
    if head:
        lines.append(head)
    return lines


def check_nmi(args):
    """An NMI on the generic PC: no watchdog took it, no panic."""
    row = dict(type=0, model="tamsi", name="Tamsi")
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
    problems, passed, failed = srun.judge(without_nmi_lines(out), status, args.timeout)
    if len(answers) != 2 or any('"error"' in a for a in answers):
        problems.append("QMP answered %r" % answers)
    if any("Hardware watchdog timeout" in l for l in out):
        problems.append("the NMI was taken for the watchdog")
    return problems, out


def reboot_boot(args, smbios, case, append):
    """The test kernel run with one case, without -no-reboot, so the case
    can reset the guest and check on the next boot."""
    cmd = [krun.QEMU, "-M", "pc", "-m", "256", "-display", "none", "-serial", "stdio",
           "-monitor", "none", "-nodefaults",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    for s in smbios:
        cmd += ["-smbios", s]
    cmd += ["-kernel", os.path.abspath(args.ktest_kernel),
            "-append", "ktest.select=%s %s" % (case, append)]
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL, timeout=args.timeout)
        out, status = p.stdout.decode("utf-8", "replace").splitlines(), p.returncode
    except subprocess.TimeoutExpired as e:
        out, status = (e.stdout or b"").decode("utf-8", "replace").splitlines(), None
    problems = []
    for want in ("%s: first boot" % case, "%s: second boot" % case,
                 "ok %s" % case, "1 passed, 0 failed, 0 skipped"):
        if not any(l.strip() == want for l in out):
            problems.append("no %r" % want)
    if status != 1:
        problems.append("QEMU exit status %s" % status)
    return problems, out


def check_cmos_reboot(args):
    """Boot choices and a reason bit on the qzp board, read back after a
    reset."""
    return reboot_boot(args, ["type=2,manufacturer=%s,product=CPCI-8xx LE   " % EMERSON],
                       "platform_cmos_reboot", "ktest.cmos_reboot=1")


def check_bootdev_reboot(args):
    """On re_30, boot devices written by name before a reset: the medium
    booted from is worked out from them on the next boot."""
    return reboot_boot(args, ["type=0,version=FV7.65",
                              "type=2,manufacturer=FORCE COMPUTERS,product=CPCI-765"],
                       "qvt_bootdev_reboot", "ktest.bootdev_reboot=1")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--rootimage", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--ktest-kernel", required=True, help="the test kernel")
    ap.add_argument("--timeout", type=int, default=patience(120))
    ap.add_argument("--only", help="run only this row")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    checks = [(r[0], lambda r=r: check_row(args, *r)) for r in ROWS]
    checks += [("dogpanic", lambda: check_panic(args)), ("nmi", lambda: check_nmi(args)),
               ("cmos-reboot", lambda: check_cmos_reboot(args)),
               ("bootdev-reboot", lambda: check_bootdev_reboot(args))]
    failures = 0
    checks = [(n, fn) for n, fn in checks if not args.only or n == args.only]
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        results = [(name, pool.submit(fn)) for name, fn in checks]
    for name, future in results:
        problems, out = future.result()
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
