#!/usr/bin/env python3
"""The default image as a user boots it, with its NIC and data disk:
tools/boot.sh --net tap (run inside a network namespace of the test's
own, so the tap and the host's 10.0.2.2 live there) with a fresh data
disk and two disks of volumes damaged on the host (damaged_ufs.py).

First boot: /etc/rc mounted the data disk read-write at /data; Linux
pings the guest (also its own ping with record route and timestamps, in
fragments and at the largest size); ifconfig and the routes show what /etc/net.conf says;
fsck reports each damaged volume and repairs it (a wrong free count, an
unreferenced inode: checked clean afterwards) or refuses to mark it
clean (a fragment two files hold, a bad directory entry: a plain mount
is then refused); a volume whose inodes are free in their map is mounted
by force and a file made on it (the kernel must not panic); a FAT volume
mounted with mount's defaults shows its long name with the mount point's
modes, and its short name with -o nowin95, then written (long names, a
deep chain, a file grown append by append across many clusters, a
rename, a removal, a truncation) and read back on the host once QEMU
has ended: fsck.fat -n finds nothing, mdir lists the names and mtype
gives the bytes the guest wrote (and a copy made and synced in the
second boot, whose QEMU is killed with the volume mounted: the dirty bit
is all fsck.fat finds); a file is
written on /data and the guest rebooted, which must end QEMU within a
few seconds. Second boot: the file is back and the volume was clean;
writes go on while QEMU is killed. Third boot: fsck ran on the unclean
volume, /data is mounted read-write with the earlier file intact.

One line per check: "ok defaultboot.NAME" or "FAIL defaultboot.NAME:
why"; the consoles are kept in the work directory.

  defaultboot.py --boot tools/boot.sh --kernel K --image ISO --work DIR
"""
import argparse
import ctypes
import os
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console  # noqa: E402
from console import Console, PROMPT, free_port  # noqa: E402
import damaged_ufs  # noqa: E402
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
import inet_wire  # noqa: E402  (the echo prober over a raw socket)
from patience import patience  # noqa: E402  (boot limits that grow with the load)


class Checks(console.Checks):
    """The console test's checks, named for this test."""

    def check(self, name, ok, why=""):
        line = "ok defaultboot.%s" % name if ok else "FAIL defaultboot.%s: %s" % (name, why)
        self.failed += not ok
        self.lines.append(line)
        print(line, flush=True)

NS = "kdefboot%d" % os.getpid()
TAP = "kestova0"
GUEST_MAC = "52:54:00:12:34:56"


def in_ns(fn):
    """fn run with this thread in the test's network namespace."""
    libc = ctypes.CDLL(None, use_errno=True)
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    ns = os.open("/var/run/netns/" + NS, os.O_RDONLY)
    try:
        if libc.setns(ns, 0x40000000) != 0:   # CLONE_NEWNET
            raise OSError(ctypes.get_errno(), "setns")
        try:
            return fn()
        finally:
            libc.setns(home, 0x40000000)
    finally:
        os.close(ns)
        os.close(home)


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


def net_conf(image_src):
    """What /etc/net.conf configures: fxp0's address and prefix, the gateway."""
    text = open(os.path.join(image_src, "etc", "net.conf")).read()
    addr = re.search(r"^add address fxp0 0 inet (\S+)/(\d+)$", text, re.M)
    gw = re.search(r"^add route inet 0\.0\.0\.0/0 via (\S+)$", text, re.M)
    return addr.group(1), int(addr.group(2)), gw.group(1)


class Guest:
    """One boot through boot.sh in the namespace."""

    def __init__(self, a, disk, extra, log, sio1=True):
        port = ["--sio1-port", str(free_port())] if sio1 else []
        argv = ["ip", "netns", "exec", NS, a.boot, "--no-build", "--kernel", a.kernel,
                "--image", a.image, "--net", "tap=" + TAP, "--disk", disk] + port + \
            ["--"] + extra
        self.con = Console(argv, open(os.path.join(a.work, log), "wb"))
        self.boot_text = None

    def up(self, seconds):
        got = self.con.until(b"# ", seconds)
        if got is None:
            return False
        self.boot_text = got.decode("utf-8", "replace").replace("\r\n", "\n")
        self.con.type(b'PS1="@k""p@ "\r')
        return self.con.until(PROMPT, 30) is not None

    def run(self, line, seconds=90):
        return self.con.run(line, seconds)

    def monitor(self, command):
        """A command at QEMU's monitor, which boot.sh multiplexes on the
        console (Ctrl-A c there and back); then the shell again."""
        self.con.type(b"\x01c")
        time.sleep(0.5)
        self.con.type(command.encode() + b"\r")
        time.sleep(1.5)
        self.con.type(b"\x01c")
        time.sleep(0.5)
        self.run("echo back")

    def qemu_pid(self):
        """boot.sh's child: QEMU (with a tap boot.sh waits for it)."""
        for _ in range(50):
            try:
                kids = open("/proc/%d/task/%d/children" % (self.con.proc.pid,
                                                           self.con.proc.pid)).read().split()
            except OSError:
                return None
            for k in kids:
                try:
                    exe = os.readlink("/proc/%s/exe" % k)
                except OSError:
                    continue
                if "qemu" in os.path.basename(exe):
                    return int(k)
            time.sleep(0.1)
        return None

    def end(self):
        if self.con.proc.poll() is None:
            self.con.proc.kill()
        self.con.proc.wait()


def reboot(c, g, name):
    """reboot at the prompt: QEMU ends, and once nothing is left to write
    the syncer's passes are its final delay (a second, a print or two),
    not a turn of empty passes."""
    g.con.type(b"reboot\r")
    t0 = time.monotonic()
    got = g.con.until(b"Rebooting...", 60)
    try:
        status = g.con.proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        status = None
    took = time.monotonic() - t0
    c.check(name, got is not None and status == 0, "QEMU status %r" % status)
    print("defaultboot: reboot took %.1f s" % took, flush=True)
    text = (got or b"").decode("utf-8", "replace")
    # A device's own line (a pulled stick's detach) may land among the counts.
    text = re.sub(r"[a-z]+\d+: [^\r\n]*\r?\n", "", text)
    m = re.search(r"vnodes remaining\.\.\.((?:\d+ )*)done", text)
    counts = m.group(1).split() if m else []
    idle = len(counts) - len("".join("x" if n != "0" else " " for n in counts).rstrip())
    # A count is printed at most once a pass, and once a second: the pass
    # that finds nothing left, the final delay's four quarter-second passes
    # and the one that stops print once or twice, or once each (six) when a
    # loaded host stretches the guest's ticks; a turn of the wheel's 32
    # empty quarter-second passes prints eight or more.
    c.check(name + "_quick", m is not None and idle <= 6,
            "the syncer's counts %r (%.1f s)" % (counts, took))


def first_boot(a, c, g, conf):
    addr, plen, gw = conf
    text = g.boot_text
    c.expect("data_mounted", text, r"/data: ad0 mounted read-write")
    c.expect("mount_list", g.run("mount"), r"^/dev/ad0 on /data \(ufs, local, soft-updates",
             r"^/dev/md1 on /tmp \(ufs, local, soft-updates")
    c.expect("tmp_writable", g.run("echo scratch > /tmp/s; cat /tmp/s"), r"^scratch$")
    # A scratch volume made at the prompt: a memory disk and newfs.
    out = g.run("mdconfig -a -t malloc -s 4m -u 5 && newfs /dev/md5 && fsck -n -f /dev/md5;"
                " echo rc=$?")
    c.expect("newfs", out, r"^md5$", r"newfs: /dev/md5: UFS2 with soft updates", r"^rc=0$")
    # Linux pings the guest on the tap (echo requests over a raw socket:
    # each must come back with its body).
    got = [sh("ip", "netns", "exec", NS, sys.executable, "-c", inet_wire.PROBER, addr,
              str(size), "64", "dont", check=False).stdout.strip() for size in (56, 56, 1000)]
    c.check("host_ping", all(x == "0 0 ok" for x in got), "echo replies: %r" % got)
    # Linux's own ping with header options and fragments: the guest fills
    # a record-route slot and timestamps, and answers with them whole.
    for name, args, want in (
            ("rr", ["-R"], r"RR:\s+\S+\s+%s\s" % re.escape(addr)),
            ("rr_fragments", ["-R", "-s", "3000"], r"^3008 bytes from "),
            ("ts", ["-T", "tsonly"], r"TS:\s+\d+ absolute"),
            ("ts_addr", ["-T", "tsandaddr"], r"TS:.*\n\s+%s\s" % re.escape(addr)),
            ("largest", ["-s", "65507"], r"^65515 bytes from ")):
        out = sh("ip", "netns", "exec", NS, "ping", "-c", "1", "-W", "5", *args, addr,
                 check=False).stdout
        c.check("host_ping_" + name, re.search(r"1 received", out) is not None and
                re.search(want, out, re.M) is not None, out[-400:])
    out = g.run("ifconfig fxp0")
    c.expect("ifconfig", out, r"^fxp0: index \d+ ", r"ether %s" % GUEST_MAC,
             r"inet %s/%d" % (re.escape(addr), plen))
    out = g.run("echo 'get route inet 0.0.0.0/0' | rtcfg -")
    c.expect("default_route", out, r"get route inet 0\.0\.0\.0/0 table 0 .*via %s: ok" %
             re.escape(gw))
    out = g.run("netstat -r")
    c.expect("netstat_routes", out,
             r"^default\s+unicast\s+%s\s+fxp0\.0\s" % re.escape(gw),
             r"^%s/32\s+local\s+%s\s+fxp0\.0" % (re.escape(addr), re.escape(addr)),
             r"^Routing table [1-9]\d* \(demo\), inet:", r"^10\.10\.0\.0/16\s+discard\s",
             r"^10\.20\.0\.0/16\s+reject\s")
    out = g.run("echo 'get route inet 10.10.0.0/16 table demo' | rtcfg -")
    c.expect("demo_table", out, r"get route inet 10\.10\.0\.0/16 table [1-9]\d* .*: ok")
    # rtcfg's grammar, and a resolve route kept after the script by -k.
    for name, form in (("rtcfg_help", "help"), ("rtcfg_dash_help", "--help")):
        c.expect(name, g.run("rtcfg %s" % form),
                 r"^rtcfg \[-tlv\|-idr\] \[-q\] \[-k\] SCRIPT",
                 r"^  add\|change\|delete\|get route inet A\.B\.C\.D/LEN \[table ID\|NAME\]")
    out = g.run("echo 'add route inet 10.99.0.0/24 resolve' | rtcfg -k -; "
                "echo 'get route inet 10.99.0.0/24' | rtcfg -")
    c.expect("rtcfg_keep", out, r"resolve routes kept by process (\d+)",
             r"^rtcfg: get route inet 10\.99\.0\.0/24 table 0 nh type 7 .*: ok$")
    m = re.search(r"kept by process (\d+)", out or "")
    if m:
        out = g.run("kill %s; sleep 1; echo 'get route inet 10.99.0.0/24' | rtcfg -" % m.group(1))
        c.expect("rtcfg_keep_ends", out, r"get route inet 10\.99\.0\.0/24 .*error 2 ")
    c.expect("mount_usage", g.run("mount -x"), r"^usage: mount\s+list the mounts",
             r"-o\s+flags ro rw", r"msdosfs: longname shortname")
    # The guest reaches the host through its configured gateway.
    if "ping" in (g.run("ls /sbin /bin") or "").split():
        # Its own loopback answers itself (Linux would drop 127/8 sent to it).
        out = g.run("ifconfig lo0; ping -c 1 127.0.0.1; echo rc=$?")
        c.expect("loopback", out, r"inet 127\.0\.0\.1/8", r"^64 bytes from 127\.0\.0\.1: ",
                 r"^rc=0$")
        out = g.run("ping -c 2 %s; echo rc=$?" % gw)
        c.expect("guest_ping", out, r"^rc=0$")
        # Sizes up to the largest -s takes: fragmented, and past the raw
        # socket's default 8 KiB buffers.
        for size in (1472, 4000, 10000, 65507):
            out = g.run("ping -c 2 -s %d %s; echo rc=$?" % (size, gw))
            c.expect("guest_ping_%d" % size, out,
                     r"^%d bytes from %s: icmp_seq=1 " % (size + 8, re.escape(gw)), r"^rc=0$")
    # A connect nobody answers (no such neighbour on the tap) ends at nc's
    # -w, not at the kernel's 75 s connection time-out.
    base = addr.rsplit(".", 1)[0]
    out = g.run("nc -w 2 %s.77 7999; echo rc=$?" % base, 40)
    c.expect("nc_connect_wait", out, r"^nc: connect: Connection timed out$", r"^rc=1$")
    # nc -u -l takes the first datagram whole, however long: 4000-byte
    # datagrams sent until the port stops refusing them.
    g.con.type(b"nc -u -l -w 2 7010 < /dev/null | wc -c\r")

    def dgrams():
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.connect((addr, 7010))
        u.settimeout(0.5)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            u.send(b"d" * 4000)
            try:
                u.recv(10)
            except socket.timeout:
                return True   # taken: no refusal came back
            except ConnectionRefusedError:
                time.sleep(0.2)   # nc is not bound yet: a refusal comes at once
        return False
    sent = in_ns(dgrams)
    got = g.con.until(PROMPT, 60)
    text = (got or b"").decode("utf-8", "replace")
    m = re.search(r"^\s*(\d+)\s*$", text, re.M)
    c.check("nc_udp_long_first", sent and m is not None and int(m.group(1)) > 0 and
            int(m.group(1)) % 4000 == 0, "sent %r, nc gave %r" % (sent, text[-200:]))
    # Damaged volumes (ad1's slices, ad2): each reported; repaired or
    # refused.
    out = g.run("fsck -y /dev/ad1s1; echo rc=$?")
    c.expect("fsck_free_count", out, r"summary: \d+ free blocks, the maps count \d+",
             r"repaired, marked clean", r"^rc=0$")
    c.expect("fsck_free_count_after", g.run("fsck -n -f /dev/ad1s1; echo rc=$?"), r"^rc=0$")
    out = g.run("fsck -y /dev/ad1s2; echo rc=$?")
    c.expect("fsck_unreferenced", out, r"inode \d+: in use, no name reaches it",
             r"repaired, marked clean", r"^rc=0$")
    c.expect("fsck_unreferenced_after", g.run("fsck -n -f /dev/ad1s2; echo rc=$?"),
             r"^rc=0$")
    out = g.run("mount -t ufs /dev/ad1s2 /mnt && cat /mnt/keep; umount /mnt")
    c.expect("fsck_unreferenced_kept", out, r"^kept$")
    out = g.run("fsck -y /dev/ad1s3; echo rc=$?")
    c.expect("fsck_duplicate", out, r"fragment \d+ has another owner", r"left unclean",
             r"^rc=8$", absent=[r"marked clean"])
    c.expect("fsck_duplicate_refused", g.run("mount -t ufs /dev/ad1s3 /mnt; echo rc=$?"),
             r"^rc=1$")
    out = g.run("fsck -y /dev/ad1s4; echo rc=$?")
    c.expect("fsck_bad_entry", out, r"bad entry at \d+", r"left unclean", r"^rc=8$",
             absent=[r"marked clean"])
    # Listed read-only, the names around the bad entry show and the
    # skipped stretch is reported, not passed over quietly.
    out = g.run("mount -r -t ufs /dev/ad1s4 /mnt && ls -a /mnt; echo rc=$?; umount /mnt")
    c.expect("ls_bad_entry", out, r"^/mnt: bad dir ino 2 at offset \d+: mangled entry$",
             r"^\.\.$", r"^rc=0$")
    out = g.run("fsck -p /dev/ad2s3; echo rc=$?")
    c.expect("fsck_group_map", out, r"group 0: header's map at 2147483632 lies outside its block",
             r"a group header is damaged: the volume is not checked", r"^rc=8$",
             absent=[r"Segmentation fault", r"no UFS superblock"])
    out = g.run("fsck -p /dev/ad2s1; echo rc=$?")
    c.expect("fsck_map_free", out, r"named, marked free", r"^rc=8$")
    out = g.run("mount -f -t ufs /dev/ad2s1 /mnt && echo made > /mnt/new && cat /mnt/new /mnt/f1;"
                " umount /mnt; echo rc=$?")
    c.expect("forced_create", out, r"^made$", r"^data 1$", r"^rc=0$",
             absent=[r"panic"])
    # msdosfs: long names and the mount point's owner and modes by
    # default, short names when told.
    out = g.run("chmod 750 /tmp; mount -t msdosfs /dev/ad2s2 /tmp && ls -l /tmp && mount; "
                "umount /tmp; chmod 1777 /tmp")
    c.expect("msdosfs_defaults", out,
             r"^-rwxr-x---\s+1\s+0\s+0\s+11 %s$" % re.escape(damaged_ufs.LONG_NAME),
             r"^/dev/ad2s2 on /tmp \(msdosfs, local")
    out = g.run("mount -t msdosfs -o nowin95,mask=0644 /dev/ad2s2 /mnt && ls /mnt; umount /mnt")
    c.expect("msdosfs_short", out, r"(?i)^alongf~1\.txt$", absent=[r"long file"])
    # Written as an operator carries it to another machine: fat_written
    # reads it back there with the host's tools once QEMU has ended.
    out = g.run("mount -t msdosfs /dev/ad2s2 /mnt && " + FAT_WRITES + "; umount /mnt; echo rc=$?",
                180)
    c.expect("msdosfs_written", out, r"^rc=0$", absent=[r"msdosfs|No space|rror"])
    pulled_disks(c, g)
    # A file on the data disk, then a reboot that ends QEMU soon.
    c.expect("write", g.run("echo first-boot > /data/kept.txt; cat /data/kept.txt"),
             r"^first-boot$")
    reboot(c, g, "reboot")


# Lines grown one append at a time across many clusters, long names, a
# deep chain, a rename into it, a removal and a file cut back to nothing.
FAT_DEEP = "/mnt/A Deep Directory/b/c/d/e/f/g/h"
FAT_WRITES = " && ".join([
    "mkdir -p '%s'" % FAT_DEEP,
    "for a in 1 2 3; do for b in 0 1 2 3 4 5 6 7 8 9; do for n in 0 1 2 3 4 5 6 7 8 9; do"
    " echo \"line $a$b$n of a file grown one write at a time\" >> '/mnt/grown file.txt';"
    " done; done; done",
    "cat '/mnt/grown file.txt' '/mnt/grown file.txt' '/mnt/grown file.txt' > /mnt/threefold.bin",
    "echo gone > '/mnt/removed with a long name'", "rm '/mnt/removed with a long name'",
    "echo moved > /mnt/moved.txt", "mv /mnt/moved.txt '%s/Moved Here With A Long Name.txt'" % FAT_DEEP,
    "echo cut > /mnt/cut.txt", ": > /mnt/cut.txt"])


def fat_expected():
    grown = b"".join(b"line %d%d%d of a file grown one write at a time\n" % (a, b, n)
                     for a in (1, 2, 3) for b in range(10) for n in range(10))
    deep = FAT_DEEP[len("/mnt/"):]
    return {damaged_ufs.LONG_NAME: b"long names\n", "grown file.txt": grown,
            "threefold.bin": grown * 3, "cut.txt": b"", "copied before the kill.txt": grown,
            deep + "/Moved Here With A Long Name.txt": b"moved\n"}


def fat_written(c, work, disk):
    """The FAT slice the first boot wrote, checked by fsck.fat and read
    back by mdir and mtype."""
    start = (damaged_ufs.SLICE_START + 16 * 2048) * 512
    img = os.path.join(work, "fat_written.img")
    with open(disk, "rb") as f:
        f.seek(start)
        data = f.read(damaged_ufs.SLICE_MIB << 20)
    with open(img, "wb") as f:
        f.write(data)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", TZ="UTC")
    # The second boot left it mounted when QEMU was killed, after a sync:
    # the dirty bit is all fsck.fat may find.
    fsck = subprocess.run(["fsck.fat", "-n", img], capture_output=True, text=True, env=env)
    found = [l for l in (fsck.stdout + fsck.stderr).splitlines()
             if not re.match(r"fsck\.fat \d|Dirty bit is set\. | Automatically removing dirty bit"
                             r"|Leaving filesystem unchanged|.*: \d+ files, \d+/\d+ clusters$|$", l)]
    c.check("fat_written_fsck", not found, "fsck.fat -n: %r" % found[:8])
    listed = subprocess.run(["mdir", "-i", img, "-/", "-b", "::/"], capture_output=True,
                            text=True, env=env).stdout.splitlines()
    files = {l[3:] for l in listed if l.startswith("::/") and not l.endswith("/")}
    want = fat_expected()
    c.check("fat_written_names", files == set(want),
            "missing %s, extra %s" % (sorted(set(want) - files), sorted(files - set(want))))
    bad = [p for p in sorted(set(want) & files)
           if subprocess.run(["mtype", "-i", img, "::/" + p], capture_output=True,
                             env=env).stdout != want[p]]
    c.check("fat_written_bytes", not bad, "mtype differs: %r" % bad)


def pulled_disks(c, g):
    """A USB stick (FAT) and a SCSI disk (UFS without soft updates)
    mounted, written to and pulled through the monitor: their dirty
    buffers can never be written, which must give errors, not a panic,
    and a forced unmount must take both mounts away."""
    dm = g.run("dmesg") or ""
    usb = re.search(r"^(da\d+) at umass-sim0 ", dm, re.M)
    scsi = re.search(r"^(da\d+) at mpt0 ", dm, re.M)
    c.check("pull_disks_found", usb is not None and scsi is not None,
            "no stick or SCSI disk in dmesg: %r" % dm[-400:])
    if usb is None or scsi is None:
        return
    usb, scsi = usb.group(1), scsi.group(1)
    out = g.run("mkdir -p /tmp/stick /tmp/scsi && mount -t msdosfs /dev/%s /tmp/stick && "
                "mount -t ufs /dev/%s /tmp/scsi && echo dirty > /tmp/stick/w.txt && "
                "echo dirty > /tmp/scsi/w.txt && cat '/tmp/stick/%s' /tmp/scsi/keep; echo rc=$?"
                % (usb, scsi, damaged_ufs.LONG_NAME))
    c.expect("pull_mounted", out, r"^long names$", r"^kept$", r"^rc=0$")
    g.monitor("device_del stick")
    g.monitor("device_del sdisk")
    # The stick's node goes (its vnode and buffers with it); the mounts
    # then answer that the device is gone.
    out = g.run("sleep 2; ls /dev; cat /tmp/stick/w.txt /tmp/scsi/keep; echo rc=$?")
    c.expect("pull_gone", out, r"No such device or address", r"^rc=1$",
             absent=[r"panic", r"^%s$" % usb])
    # The stick's device vnode went with its node: a plain unmount may
    # do. The SCSI disk's node stays while it is mounted: its writes fail.
    out = g.run("umount /tmp/stick; umount /tmp/scsi; echo rc=$?")
    c.expect("pull_umount_refused", out, r"^umount: /tmp/scsi: No such device or address$",
             r"^rc=1$", absent=[r"panic"])
    out = g.run("umount -f /tmp/stick; umount -f /tmp/scsi; echo rc=$?; mount")
    c.expect("pull_umount_forced", out, r"^rc=0$",
             absent=[r"panic", r" on /tmp/(stick|scsi) "])


def second_boot(c, g):
    text = g.boot_text
    c.expect("clean_after_reboot", text, r"fsck: /dev/ad0: clean", r"/data: ad0 mounted")
    c.expect("read_back", g.run("cat /data/kept.txt"), r"^first-boot$")
    # Written and synced, and still mounted when QEMU is killed below.
    out = g.run("mount -t msdosfs /dev/ad2s2 /mnt && cp '/mnt/grown file.txt' "
                "'/mnt/copied before the kill.txt' && sync; echo rc=$?")
    c.expect("msdosfs_synced", out, r"^rc=0$")
    # Writes under way when QEMU is killed.
    g.con.type(b"cat /bin/sh > /data/w1; cat /sbin/rtcfg > /data/w2; cat /bin/sh > /data/w3;"
               b" cat /sbin/rtmirror > /data/w4\r")
    time.sleep(1.5)
    pid = g.qemu_pid()
    c.check("qemu_found", pid is not None, "no QEMU below boot.sh")
    if pid is not None:
        os.kill(pid, 9)


def third_boot(c, g):
    text = g.boot_text
    c.expect("fsck_ran", text, r"fsck: /dev/ad0: not cleanly unmounted: checking",
             r"fsck: /dev/ad0: (repaired, marked clean|\d+ files)",
             r"/data: ad0 mounted read-write", absent=[r"left unclean", r"panic"])
    c.expect("mounted_rw", g.run("mount"), r"^/dev/ad0 on /data \(ufs, local, soft-updates",
             absent=[r"/data.*read-only"])
    c.expect("earlier_intact", g.run("cat /data/kept.txt"), r"^first-boot$")
    c.expect("writable", g.run("echo third > /data/t3; cat /data/t3"), r"^third$")
    # Unmounted, the volume checks whole; with nothing mounted to write
    # the reboot is quick too.
    c.expect("fsck_after", g.run("umount /data; fsck -n -f /dev/ad0; echo rc=$?"), r"^rc=0$")
    reboot(c, g, "reboot_idle")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--boot", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=patience(240))
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "user")
    conf = net_conf(src)
    disk = os.path.join(a.work, "data.img")
    if os.path.exists(disk):
        os.unlink(disk)   # boot.sh makes it from the build's empty volume
    damaged, mapfree = damaged_ufs.make(a.work)
    stick, scsi = damaged_ufs.pulled_volumes(a.work)
    extra = ["-drive", "file=%s,format=raw,if=ide,index=1" % damaged,
             "-drive", "file=%s,format=raw,if=ide,index=3" % mapfree,
             # Pulled in the first boot: a USB stick and a SCSI disk. The
             # slots keep both off the interrupt link of the SMBus
             # function 1.3, whose fixed IRQ 9 the kernel would take for
             # the link's (slot 5 gets no interrupts then).
             "-device", "piix3-usb-uhci,id=uhci,addr=4",
             "-drive", "if=none,id=stickd,format=raw,file=%s" % stick,
             "-device", "usb-storage,id=stick,bus=uhci.0,drive=stickd",
             "-device", "mptsas1068,id=scsi,addr=6",
             "-drive", "if=none,id=sdiskd,format=raw,file=%s" % scsi,
             "-device", "scsi-hd,id=sdisk,bus=scsi.0,drive=sdiskd"]
    c = Checks()
    sh("ip", "netns", "add", NS)
    try:
        sh("ip", "netns", "exec", NS, "ip", "link", "set", "lo", "up")
        for n, (fn, log) in enumerate([(first_boot, "boot1.log"), (second_boot, "boot2.log"),
                                       (third_boot, "boot3.log")]):
            # The last boot leaves sio1's port to boot.sh while its default
            # (127.0.0.1:4555, in the namespace) is held.
            last = fn is third_boot
            held = in_ns(socket.socket) if last else None
            if held is not None:
                held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                try:
                    held.bind(("127.0.0.1", 4555))
                    held.listen(1)
                except OSError:
                    pass   # someone holds it already: taken all the same
            g = Guest(a, disk, extra, log, sio1=not last)
            try:
                up = g.up(a.timeout)
                if last:
                    c.expect("port_chosen", g.boot_text,
                             r"boot\.sh: 127\.0\.0\.1:4555 is taken; sio1 is on 127\.0\.0\.1:\d+")
                c.check("prompt%d" % (n + 1), up, "no prompt after %d s" % a.timeout)
                if not up:
                    break
                if fn is first_boot:
                    fn(a, c, g, conf)
                else:
                    fn(c, g)
            finally:
                try:
                    g.con.proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    pass
                g.end()
                if held is not None:
                    held.close()
    finally:
        sh("ip", "netns", "del", NS, check=False)
    fat_written(c, a.work, mapfree)
    print("defaultboot: %d failed" % c.failed)
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
