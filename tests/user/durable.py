#!/usr/bin/env python3
"""Writes made durable at the prompt survive a kill of QEMU at once: on the
default image's data disk (UFS2 with soft updates) and on a volume without
soft updates, booted as the data disk in its place. Per disk two boots
through tools/boot.sh: the first writes a new file, rewrites a file, makes
a file in a new directory and copies a program, each followed by
"sync FILE" (fsync), and QEMU is killed as soon as the last prompt is
back; the second (after /etc/rc's fsck of the unclean volume) reads them
all back, and the copied program runs.

One line per check: "ok durable.NAME" or "FAIL durable.NAME: why"; the
consoles are kept in the work directory.

  durable.py --boot tools/boot.sh --kernel K --image ISO --data-ufs UFS --work DIR
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console  # noqa: E402
from console import Console, PROMPT, free_port  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
from patience import patience  # noqa: E402  (boot limits that grow with the load)


class Checks(console.Checks):
    """The console test's checks, named for this test."""

    def check(self, name, ok, why=""):
        line = "ok durable.%s" % name if ok else "FAIL durable.%s: %s" % (name, why)
        self.failed += not ok
        self.lines.append(line)
        print(line, flush=True)


# What the first boot writes, each line made durable before the next.
WRITES = [
    ("new_file", "echo one > /data/new.txt && sync /data/new.txt"),
    ("rewritten", "echo old > /data/re.txt && sync /data/re.txt && "
                  "echo rewritten > /data/re.txt && sync /data/re.txt"),
    ("new_directory", "mkdir /data/dir && echo deep > /data/dir/f.txt && sync /data/dir/f.txt"),
    ("program", "cp /bin/sh /data/sh2 && sync /data/sh2"),
]


def plain_volume(path):
    """An empty UFS2 volume as the default data disk's, without soft updates."""
    with tempfile.TemporaryDirectory() as tree:
        subprocess.run(["makefs", "-t", "ffs", "-o", "version=2,bsize=16384,fsize=2048",
                        "-s", "64m", "-o", "density=16384", path, tree],
                       check=True, stdout=subprocess.DEVNULL)


def qemu_pid(proc):
    """QEMU: boot.sh itself once it has exec'd it (no tap), else its child."""
    for _ in range(100):
        try:
            if "qemu" in os.path.basename(os.readlink("/proc/%d/exe" % proc.pid)):
                return proc.pid
        except OSError:
            return None
        try:
            kids = open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)).read().split()
        except OSError:
            return None
        for k in kids:
            try:
                if "qemu" in os.path.basename(os.readlink("/proc/%s/exe" % k)):
                    return int(k)
            except OSError:
                continue
        time.sleep(0.1)
    return None


def boot(a, disk, log):
    argv = [a.boot, "--no-build", "--kernel", a.kernel, "--image", a.image, "--disk", disk,
            "--net", "none", "--sio1-port", str(free_port())]
    con = Console(argv, open(os.path.join(a.work, log), "wb"))
    got = con.until(b"# ", a.timeout)
    if got is not None:
        con.type(b'PS1="@k""p@ "\r')
        if con.until(PROMPT, 60) is None:
            got = None
    return con, None if got is None else got.decode("utf-8", "replace").replace("\r\n", "\n")


def end(con):
    if con.proc.poll() is None:
        con.proc.kill()
    con.proc.wait()


def one_disk(a, c, kind, disk):
    con, text = boot(a, disk, "%s-1.log" % kind)
    try:
        c.check("%s_prompt1" % kind, text is not None, "no prompt after %d s" % a.timeout)
        if text is None:
            return
        c.expect("%s_mounted" % kind, text, r"/data: ad0 mounted read-write")
        if kind == "soft":
            c.expect("sync_missing_file", con.run("sync /data/none; echo rc=$?"),
                     r"^sync: /data/none: No such file or directory$", r"^rc=1$")
        for name, line in WRITES:
            c.expect("%s_%s_written" % (kind, name), con.run(line + "; echo rc=$?", 120),
                     r"^rc=0$")
        # At once: what is on the disk now is all the next boot finds.
        pid = qemu_pid(con.proc)
        c.check("%s_qemu_found" % kind, pid is not None, "no QEMU below boot.sh")
        if pid is not None:
            os.kill(pid, signal.SIGKILL)
    finally:
        end(con)
    con, text = boot(a, disk, "%s-2.log" % kind)
    try:
        c.check("%s_prompt2" % kind, text is not None, "no prompt after %d s" % a.timeout)
        if text is None:
            return
        c.expect("%s_checked" % kind, text, r"fsck: /dev/ad0: not cleanly unmounted",
                 r"/data: ad0 mounted read-write", absent=[r"panic"])
        out = con.run("cat /data/new.txt; cat /data/re.txt; cat /data/dir/f.txt; "
                      "wc -c /bin/sh /data/sh2; /data/sh2 -c 'echo the copy runs'", 120)
        c.expect("%s_read_back" % kind, out, r"^one$", r"^rewritten$", r"^deep$",
                 r"the copy runs", absent=[r"No such file", r"^old$"])
        sizes = [l.split()[0] for l in (out or "").split("\n") if l.strip().endswith("sh2") or
                 l.strip().endswith("/bin/sh")]
        c.check("%s_program_whole" % kind, len(sizes) == 2 and sizes[0] == sizes[1],
                "sizes %r" % sizes)
    finally:
        end(con)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--boot", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--data-ufs", required=True, help="the default data disk's empty volume")
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=patience(300))
    ap.add_argument("--only", choices=["soft", "plain"])
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    c = Checks()
    for kind in ("soft", "plain"):
        if a.only and kind != a.only:
            continue
        disk = os.path.join(a.work, "%s.img" % kind)
        if kind == "soft":
            shutil.copyfile(a.data_ufs, disk)
        else:
            plain_volume(disk)
        one_disk(a, c, kind, disk)
    print("durable: %d failed" % c.failed)
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
