#!/usr/bin/env python3
"""Boot the plain kernel with the root image in a memory disk: the kernel
mounts it as the root and its /sbin/init runs every system test program,
each printing "ok <program>.<case>" or "FAIL <program>.<case>: why",
then "system: N passed, N failed", and reboots (QEMU runs with -no-reboot,
so it exits). A FAIL line, a panic, "init died", a time-out, a missing
summary or one that disagrees with the lines fails the run. The machine's
clock starts at 2020-01-01T00:00:00 UTC, which the time tests expect. The console
is kept in the work directory as system.console. --program NAME[,NAME...]
boots an image that also holds /etc/systest.select, so that init runs
only those programs."""

import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
sys.path.append(os.path.dirname(os.path.abspath(__file__)))
from patience import patience  # noqa: E402  (limits that grow with the load)
import run as krun  # noqa: E402  (the kernel tests' QEMU runner)
import ufs_writeback  # noqa: E402
import core_check  # noqa: E402
import mem_check  # noqa: E402
import ata_check  # noqa: E402
import mkfat  # noqa: E402
import mkda  # noqa: E402

SUMMARY = re.compile(r"^system: (\d+) passed, (\d+) failed(?:, (\d+) skipped)?\s*$")
RESULT = re.compile(r"^(ok|FAIL) (\S+?)(?::.*)?\s*$")
SKIP = re.compile(r"^skip \S+?: .*$")


class SerialTerminal(threading.Thread):
    """The host's end of /dev/ttyd1 (sio1 on a TCP port): answers the
    marks of the program sioterm by typing, and checks what the line
    sends back. results: (case, problem or None)."""

    def __init__(self, port, timeout):
        super().__init__(daemon=True)
        self.port, self.timeout, self.results = port, timeout, []
        self.sock, self.buf = None, b""
        self.stop = False

    def connect(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not self.stop:
            try:
                return socket.create_connection(("127.0.0.1", self.port), 1)
            except OSError:
                time.sleep(0.1)
        return None

    def until(self, text, seconds):
        """The bytes up to and including text, or None after seconds."""
        deadline = time.monotonic() + seconds
        while text not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0 or self.stop:
                return None
            self.sock.settimeout(min(left, 0.5))
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                return None
            self.buf += chunk
        i = self.buf.index(text) + len(text)
        got, self.buf = self.buf[:i], self.buf[i:]
        return got

    def quiet(self, seconds):
        """What arrives within seconds."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.sock.settimeout(max(end - time.monotonic(), 0.01))
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                break
            if not chunk:
                break
            self.buf += chunk
        got, self.buf = self.buf, b""
        return got

    def type(self, data):
        self.sock.sendall(data)

    def check(self, case, got, want):
        if got is None:
            self.results.append((case, "no %r" % want))
        elif want not in got:
            self.results.append((case, "%r, not %r" % (got, want)))
        else:
            self.results.append((case, None))

    def run(self):
        self.sock = self.connect()
        if self.sock is None:
            self.results.append(("connect", "no connection to sio1"))
            return
        wait = self.timeout
        # The program asks whether anyone is at this end.
        if self.until(b"@hello\r\n", wait) is None:
            self.results.append(("hello", "no @hello from the program"))
            return
        self.type(b"hi\r")
        # Echo of a line, its CR shown as CR NL.
        if self.until(b"@echo\r\n", 60) is None:
            self.results.append(("echo", "no @echo from the program"))
            return
        self.type(b"hello\r")
        self.check("echo", self.until(b"\r\n", 10), b"hello\r\n")
        # Erase: DEL rubs out the x visually.
        self.until(b"@erase\r\n", 30)
        self.type(b"abx\x7fc\r")
        self.check("erase", self.until(b"c\r\n", 10), b"abx\b \bc\r\n")
        # ^C echoes as "^C" and interrupts the reader.
        self.until(b"@intr\r\n", 30)
        # The program says its word just before its read: a ^C that beat
        # the read in (a loaded host holding the guest back) would leave
        # the read waiting for ever.
        time.sleep(0.5)
        self.type(b"pa\x03")
        self.check("intr", self.until(b"^C", 10), b"pa^C")
        # ^S holds the output (the echo too) until ^Q.
        self.until(b"@stop\r\n", 30)
        self.type(b"\x13")
        time.sleep(0.3)
        self.type(b"w\r")
        held = self.quiet(1.5)
        if held:
            self.results.append(("stop", "sent while stopped: %r" % held))
        else:
            self.results.append(("stop", None))
        self.type(b"\x11")
        self.check("start", self.until(b"@stop-done\r\n", 10),
                   b"w\r\nafter\r\n@stop-done\r\n")
        # Output NL as CR NL; input CR as NL, and as itself without ICRNL.
        self.check("crnl", self.until(b"two\r\n", 30), b"one\r\ntwo\r\n")
        self.type(b"x\r")
        self.check("nocr", self.until(b"@nocr\r\n", 10), b"x\r\n@nocr\r\n")
        self.type(b"y\r\n")
        # ^T: the status line of the foreground process.
        self.until(b"@status\r\n", 30)
        self.type(b"\x14")
        got = self.until(b"cmd: sioterm", 10)
        self.check("status", got, b"load: ")
        self.type(b"seen\r")


# The guest's memory: the preloaded images (root, UFS, FAT, da) come out of
# it, and the wired-page ceiling is a third of what is left, so it grows
# with them (at 128 MiB a one-page mlock was refused after the others).
GUEST_MIB = 160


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
    # The kernel's own image declares each module once: a second
    # declaration is found while the image's modules are registered,
    # before the root is mounted.
    boot = next((i for i, l in enumerate(out) if l.startswith("Trying to mount root")), len(out))
    twice = [l.strip() for l in out[:boot] if "already present!" in l]
    if twice:
        problems.append(twice[0])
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
    # The harness gives the fixed date and the far end of the serial
    # line: a case that skips here lost one of them.
    skipped = [l for l in out if SKIP.match(l)]
    if skipped:
        problems.append("%d cases skipped: %s" % (len(skipped), skipped[0].strip()))
    if not problems and status != 0:
        problems.append("QEMU exit status %s (no reboot?)" % status)
    return problems, passed, failed


def select_image(rootimage, work, programs):
    """The root image again, from its manifest, with /etc/systest.select."""
    sel = os.path.join(work, "systest.select")
    with open(sel, "w") as f:
        f.write(programs.replace(",", "\n") + "\n")
    manifest = os.path.join(work, "select.manifest")
    with open(os.path.join(os.path.dirname(rootimage), "root.manifest")) as f:
        lines = f.read()
    with open(manifest, "w") as f:
        f.write(lines + "/etc/systest.select\tfile\t%s\t0444\t0\t0\n" % sel)
    subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "mkroot.py"),
                    "--xorriso", shutil.which("xorriso") or "xorriso",
                    "--stage", os.path.join(work, "select.stage"),
                    "--out", os.path.join(work, "root.iso"), manifest], check=True)


def fat_check(fat, out, saver, work, dumped):
    """The FAT volumes the program msdosfs changed, cut out of the saved
    memory and read by the host's tools; the memory dump is taken by
    the UFS check first when it runs (dumped), kept for this one."""
    saver.join(10)
    dump = os.path.join(work, "memory.dump")
    keep = os.path.join(work, "memory.fat")
    if os.path.exists(dump):
        shutil.copyfile(dump, keep) if dumped else os.replace(dump, keep)
    if not os.path.exists(keep):
        return ["FAIL msdosfs-host.memory: guest memory not saved (%s)" % saver.problem]
    memory = open(keep, "rb").read()
    os.unlink(keep)
    lines = []
    for im in fat:
        if im.get("damaged"):
            continue
        size = os.path.getsize(im["image"])
        data = ufs_writeback.image_bytes(out, memory, im["image"], size)
        if data is None:
            lines.append("FAIL msdosfs-host.%s: no preload announcement" % im["name"])
            continue
        after = os.path.join(work, im["name"] + ".after")
        with open(after, "wb") as f:
            f.write(data)
        probs = mkfat.check(im["name"], after, im["cleanbit"])
        lines += ["FAIL msdosfs-host.%s: %s" % (im["name"], p) for p in probs] or \
            ["ok msdosfs-host.%s" % im["name"]]
    return lines


# The programs whose device models time a line the driver bit-bangs (the
# 1-wire chips tell a written 1 from a 0, and a reset from either, by how
# long the line stays low) boot on guest time that follows the instruction
# count: on host time a paused emulator stretches a pulse and garbles the
# run. They boot alone (their own ctest entry, system_gpio). The
# routing-socket benchmark's guest half (bench/rtsock_ubench.py) runs on
# that clock too, so its rates do not follow the machine's load.
TIMED_LINE_PROGRAMS = {"gpio", "gpioboard", "gpio_secure", "rtbench"}


def part_disks(src, work):
    """mkparts.py's images, copied so the boot's writes stay in the work
    tree, on the ports of an AHCI controller of their own."""
    names = sorted(n for n in os.listdir(src) if n.startswith("parts-") and n.endswith(".img"))
    args = ["-device", "ahci,id=partsahci"]
    for i, name in enumerate(names):
        path = os.path.join(work, name)
        shutil.copyfile(os.path.join(src, name), path)
        args += ["-drive", "if=none,id=parts%d,format=raw,file=%s" % (i, path),
                 "-device", "ide-hd,drive=parts%d,bus=partsahci.%d" % (i, i)]
    return args


def part_disks_check(src, work, out):
    """geomparts's change to the ATA copy of parts-mbr.img (by ioctl and
    by control request, each on the image written afresh), seen in the
    image file: a sector 0 whose third entry is 20 sectors shorter, the
    rest as it was."""
    for case in ("mbr_ioctl", "ctl_requests"):
        if not any(l.startswith("ok geomparts." + case) for l in out):
            return ["FAIL parts-host.sector0: geomparts's %s case did not pass" % case]
    with open(os.path.join(src, "parts-mbr.img"), "rb") as f:
        want = bytearray(f.read(512))
    with open(os.path.join(work, "parts-mbr.img"), "rb") as f:
        got = f.read(512)
    at = 446 + 32 + 12
    size = int.from_bytes(want[at:at + 4], "little") - 20
    want[at:at + 4] = size.to_bytes(4, "little")
    if got != bytes(want):
        return ["FAIL parts-host.sector0: the ATA disk's sector 0 is not the one written"]
    return ["ok parts-host.sector0"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True, help="the plain kernel")
    ap.add_argument("--rootimage", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int,
                    help="seconds for the whole boot (default 600, more on a loaded machine)")
    ap.add_argument("--ufs-images", help="the UFS images' manifest (mkufs.py)")
    ap.add_argument("--fat", action="store_true",
                    help="preload the FAT volumes of mkfat.py (program msdosfs)")
    ap.add_argument("--program", help="run only these programs (comma separated)")
    ap.add_argument("--part-disks",
                    help="a directory of mkparts.py's images, attached as ATA disks on an"
                         " AHCI controller (program geomparts)")
    ap.add_argument("--root-disk", choices=["pc", "q35", "md"],
                    help="root from a UFS volume on the machine's ATA disk, or in a memory"
                         " disk for md (with --program)")
    args = ap.parse_args()
    if args.timeout is None:
        # A hang limit only: each QEMU gets a share of a CPU on a loaded
        # machine, so it grows with the load (below ctest's 1800 s).
        args.timeout = min(patience(600), 1700)

    os.makedirs(args.work, exist_ok=True)
    timed_line = []
    if args.program:
        select_image(args.rootimage, args.work, args.program)
        if set(args.program.split(",")) <= TIMED_LINE_PROGRAMS:
            timed_line = krun.ICOUNT
    else:
        shutil.copyfile(args.rootimage, os.path.join(args.work, "root.iso"))
    # The UFS images follow the root as md1, md2, ...; the host checks the
    # written ones when the program ufs runs.
    manifest = []
    modules = ["root.iso type=md_image"]
    extra = []
    if args.ufs_images:
        with open(args.ufs_images) as f:
            manifest = json.load(f)
        for im in manifest:
            shutil.copyfile(im["image"], os.path.join(args.work, os.path.basename(im["image"])))
            modules.append("%s type=md_image" % os.path.basename(im["image"]))
        saver, extra = ufs_writeback.qemu_args(args.work, GUEST_MIB)
        if args.program and "ufs" not in args.program.split(","):
            manifest = [im for im in manifest if not im["rw"]]
        if args.program and "ufsns" not in args.program.split(","):
            manifest = [im for im in manifest if not im.get("ns")]
    # The FAT volumes, made now by mkfs.fat and mcopy, follow them.
    fat = []
    if args.fat:
        fat = mkfat.images(args.work)
        modules += ["%s type=md_image" % os.path.basename(im["image"]) for im in fat]
        if not extra:
            saver, extra = ufs_writeback.qemu_args(args.work, GUEST_MIB)
        if args.program and "msdosfs" not in args.program.split(","):
            fat = []
    # The image of the memory SIM's "da" disk (programs dadisk, camxpt, passsecure).
    da_users = {"dadisk", "camxpt", "passsecure"}
    if not args.root_disk and (not args.program or da_users & set(args.program.split(","))):
        modules.append("%s type=da_image" % mkda.image(args.work))
    if extra:
        saver.start()
    port = krun.free_tcp_port()
    line = SerialTerminal(port, args.timeout)
    line.start()
    # An i82559er on a hub of its own: the NIC programs configure (fxp0);
    # its node and the bounce zone its DMA tags make are found there too.
    # A second one (fxp1) no program enables: its node as it is before
    # the controller was ever initialised.
    nic = ["-netdev", "hubport,id=sysnic,hubid=0",
           "-device", "i82559er,netdev=sysnic,mac=02:00:00:00:45:01",
           "-netdev", "hubport,id=sysnic1,hubid=1",
           "-device", "i82559er,netdev=sysnic1,mac=02:00:00:00:45:02"]
    # The monitor saves the physical ranges memdev reads through /dev/mem.
    monitor = os.path.join(args.work, "system.monitor")
    if os.path.exists(monitor):
        os.unlink(monitor)
    memsaver = mem_check.Saver(krun.monitor_say, monitor, args.work)
    disks = ata_check.qemu_args(args.work)
    if args.part_disks:
        disks += part_disks(args.part_disks, args.work)
    mountfrom = "cd9660:/dev/md0"
    if args.root_disk:
        disks = ata_check.root_disk(args.work, args.root_disk,
                                    os.path.join(args.work, "select.manifest"))
        mountfrom = "ufs:/dev/ad0"
        if args.root_disk == "md":
            modules[0] = "root-md.ufs type=md_image"
            mountfrom = "ufs:/dev/md0"
    status, out = krun.boot(os.path.abspath(args.kernel), args.work,
                            ["-m", str(GUEST_MIB), "-initrd", ",".join(modules),
                             "-rtc", "base=2020-01-01T00:00:00",
                             "-monitor", "unix:%s,server=on,wait=off" % monitor] + nic + extra +
                            disks + timed_line,
                            "vfs.root.mountfrom=" + mountfrom, args.timeout,
                            stop_on="Manual root filesystem specification:",
                            serial=krun.serial_args(sio1_port=port),
                            on_line=lambda text, _proc: memsaver.on_line(text))
    line.stop = True
    line.join(5)
    host = ["ok sioterm-host.%s" % case if problem is None else
            "FAIL sioterm-host.%s: %s" % (case, problem)
            for case, problem in line.results]
    # The host's end of the line checks sioterm; a run without it has none.
    sioterm = not args.program or "sioterm" in args.program.split(",")
    if not sioterm:
        host = []
    with open(os.path.join(args.work, "system.console"), "w") as f:
        f.write("\n".join(out + host) + "\n")

    problems, passed, failed = judge(out, status, args.timeout)
    fat_lines = fat_check(fat, out, saver, args.work, bool(manifest)) if fat else []
    passed += [l for l in fat_lines if l.startswith("ok ")]
    failed += [l for l in fat_lines if l.startswith("FAIL ")]
    if any(l.startswith("FAIL ") for l in fat_lines):
        problems.append("msdosfs-host FAIL lines")
    if any(im["rw"] or im.get("ns") for im in manifest):
        ufs = ufs_writeback.check(manifest, out, saver, args.work)
        problems += ufs
        passed += [] if ufs else ["ok ufs-host.writeback"]
        failed += ["FAIL ufs-host.writeback: %s" % p for p in ufs]
        # What core and acct left on the UFS1 scratch volume, read by the
        # host's tools.
        chosen = args.program.split(",") if args.program else None
        ran = [not chosen or p in chosen for p in ("core", "acct")]
        # md1, the first image, is the UFS1 scratch volume.
        after = os.path.join(args.work, manifest[0]["name"] + ".after") if manifest else None
        if any(ran) and after and os.path.exists(after):
            prog = os.path.join(os.path.dirname(os.path.abspath(args.rootimage)), "t", "core")
            lines = core_check.check(after, prog, args.work, out, *ran)
            passed += [l for l in lines if l.startswith("ok ")]
            failed += [l for l in lines if l.startswith("FAIL ")]
            if any(l.startswith("FAIL ") for l in lines):
                problems.append("core-host FAIL lines")
    if not args.program or "memdev" in args.program.split(","):
        mem = memsaver.lines(out)
        if len(mem) != 2:
            mem.append("FAIL mem-host.ranges: %d of the 2 ranges compared" % len(mem))
        passed += [l for l in mem if l.startswith("ok ")]
        failed += [l for l in mem if l.startswith("FAIL ")]
        if any(l.startswith("FAIL ") for l in mem):
            problems.append("mem-host FAIL lines")
    ata = [] if args.root_disk else ata_check.check(args.work, out, args.program)
    passed += [l for l in ata if l.startswith("ok ")]
    failed += [l for l in ata if l.startswith("FAIL ")]
    if any(l.startswith("FAIL ") for l in ata):
        problems.append("ata-host FAIL lines")
    if args.part_disks:
        parts = part_disks_check(args.part_disks, args.work, out)
        passed += [l for l in parts if l.startswith("ok ")]
        failed += [l for l in parts if l.startswith("FAIL ")]
        if any(l.startswith("FAIL ") for l in parts):
            problems.append("parts-host FAIL lines")
    # The host's end of the serial line: its own checks.
    passed += [l for l in host if l.startswith("ok ")]
    failed += [l for l in host if l.startswith("FAIL ")]
    if not host and sioterm:
        problems.append("the serial terminal driver checked nothing")
    elif any(l.startswith("FAIL ") for l in host):
        problems.append("serial terminal FAIL lines")
    for l in failed:
        print(l)
    if problems:
        print("system: FAILED (%s)" % "; ".join(problems))
        print("\n".join("  | " + l for l in out[-40:]))
    print("system: %d passed, %d failed" % (len(passed), len(failed)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
