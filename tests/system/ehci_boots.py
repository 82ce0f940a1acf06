#!/usr/bin/env python3
"""Boots the plain kernel with QEMU's EHCI controllers and runs the ehci
program, one boot per machine of the table: pc's usb-ehci with a
high-speed usb-storage (on a raw image written here) and tablet; q35's
ICH9 EHCI with its three UHCI companions in one slot, the storage device,
the tablet and a full-speed keyboard, which the EHCI hands to a companion.
When the program has listed every bus ("@ehci listed"), the monitor's
"info usb" of the same run is taken: every device it lists must be on the
EHCI's bus at the same port with the same address, speed and product,
and the only devices the guest has beyond those are the ones on the
companions' buses (the monitor does not list a port a companion owns),
at the EHCI port they were plugged into. Then devices are plugged and
unplugged through the monitor at "@ehci plug" and "@ehci unplug"."""

import argparse
import importlib.util
import os
import re
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
from patience import patience  # noqa: E402  (boot limits that grow with the load)

HERE = os.path.dirname(os.path.abspath(__file__))


def load(name):
    where = importlib.util.spec_from_file_location(name, os.path.join(HERE, name + ".py"))
    mod = importlib.util.module_from_spec(where)
    where.loader.exec_module(mod)
    return mod


ub = load("usb_boots")
pb = ub.pb
srun = pb.srun

COMPANIONS = [
    "-device", "ich9-usb-ehci1,id=ehci,addr=1d.7,multifunction=on",
    "-device", "ich9-usb-uhci1,masterbus=ehci.0,firstport=0,addr=1d.0,multifunction=on",
    "-device", "ich9-usb-uhci2,masterbus=ehci.0,firstport=2,addr=1d.1,multifunction=on",
    "-device", "ich9-usb-uhci3,masterbus=ehci.0,firstport=4,addr=1d.2,multifunction=on"]
# Each companion's first EHCI port, by its bus unit (usb0 .. usb2).
FIRSTPORT = {0: 0, 1: 2, 2: 4}
# The devices on companion buses, which the monitor does not list.
ON_COMPANIONS = {"q35": {"2": ("12", "QEMU USB Keyboard")}}
# (usb_boots.host_view names the storage device by its product string,
# as the guest does, where the monitor uses its model's text.)
# QEMU makes its HID devices high-speed unless told otherwise.
KBD = ["-device", "usb-kbd,usb_version=1,bus=ehci.0,port=2"]
# Slot 5 on pc: slot 6 would share IRQ 9 with the SCI.
MACHINES = [
    ("pc", ["-device", "usb-ehci,id=ehci,addr=5",
            "-device", "usb-tablet,bus=ehci.0,port=3"],
     ["ehci0: <Intel 82801DB/L/M (ICH4) USB 2.0 controller>", "usb0: EHCI version 1.0"], ""),
    ("q35", ["-M", "q35"] + COMPANIONS + KBD + ["-device", "usb-tablet,bus=ehci.0,port=3"],
     ["ehci0: <EHCI (generic) USB 2.0 controller>",
      "usb3: companion controllers, 2 ports each: usb0 usb1 usb2"], ""),
]
DEV = re.compile(r"usb-dev: bus=(\d+) addr=(\d+) speed=(\d+) vendor=\S+ product=\S+ name=(.*)$")
PORT = re.compile(r"usb-port: bus=(\d+) hub=(\d+) port=(\d+) addr=(\d+)")
EHCI_BUS = re.compile(r"usb-ehci: bus=(\d+)")


def storage(work):
    path = os.path.join(work, "stick.img")
    with open(path, "wb") as f:
        f.write(bytes(range(256)) * 4096)
    return ["-drive", "if=none,id=stick,format=raw,file=%s" % path,
            "-device", "usb-storage,bus=ehci.0,port=1,drive=stick"]


def guest_view(out):
    """{EHCI port path: (address, speed text, product)} of the program's
    lines; a companion's root port p is the EHCI's firstport + p."""
    eb = next((int(m.group(1)) for m in map(EHCI_BUS.search, out) if m), None)
    devs, parent = {}, {}
    for line in out:
        m = DEV.search(line)
        if m:
            devs[(int(m.group(1)), int(m.group(2)))] = (
                ub.SPEEDS.get(int(m.group(3)), "?"), m.group(4).strip())
        m = PORT.search(line)
        if m:
            b = int(m.group(1))
            parent[(b, int(m.group(4)))] = (int(m.group(2)), int(m.group(3)))

    def path(b, a):
        hub, port = parent[(b, a)]
        if hub == 1:
            return str(port if b == eb else FIRSTPORT.get(b, 100) + port)
        return path(b, hub) + "." + str(port)
    view, companions = {}, {}
    for (b, a), (speed, name) in devs.items():
        if a == 1:
            continue
        where = path(b, a) if (b, a) in parent else "?"
        if b == eb:
            view[where] = (a, speed, name)
        else:
            companions[where] = (speed, name)
    return view, companions


def host_view(text):
    return {port: (addr, speed, name) for addr, (port, speed, name) in
            ub.host_view(text).items()}


def image(args, work, mode, program="ehci"):
    """The root image with the program selected and its mode file."""
    os.makedirs(work, exist_ok=True)
    manifest = os.path.join(work, "select.manifest")
    with open(os.path.join(os.path.dirname(args.rootimage), "root.manifest")) as f:
        lines = f.read()
    for name, text in (("systest.select", program + "\n"), (program + ".mode", mode + "\n")):
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
        lines += "/etc/%s\tfile\t%s\t0444\t0\t0\n" % (name, os.path.join(work, name))
    with open(manifest, "w") as f:
        f.write(lines)
    pb.subprocess.run([sys.executable, os.path.join(HERE, "mkroot.py"),
                       "--xorriso", pb.shutil.which("xorriso") or "xorriso",
                       "--stage", os.path.join(work, "select.stage"),
                       "--out", os.path.join(work, "root.iso"), manifest], check=True,
                      stdout=pb.subprocess.DEVNULL)


def check(args, name, extra, console, append):
    work = os.path.join(args.work, name)
    image(args, work, name)
    sock = os.path.join(work, "monitor.sock")
    if os.path.exists(sock):
        os.unlink(sock)
    answers, plugged = [], []

    def on_line(text, proc):
        if "@ehci listed" in text and not answers:
            answers.append(ub.monitor(sock, "info usb"))
        elif "@ehci plug" in text:
            if name == "q35":
                plugged.append(ub.monitor(
                    sock, "device_add usb-kbd,usb_version=1,id=hotkbd,bus=ehci.0,port=4"))
            plugged.append(ub.monitor(sock, "device_add usb-tablet,id=hottab,bus=ehci.0,port=5"))
        elif "@ehci unplug" in text:
            plugged.append(ub.monitor(sock, "device_del hottab"))
            if name == "q35":
                plugged.append(ub.monitor(sock, "device_del hotkbd"))
    status, out = pb.boot(args, work, 128, [],
                          extra=extra + storage(work) +
                          ["-monitor", "unix:%s,server=on,wait=off" % sock],
                          on_line=on_line, append=append)
    problems, passed, failed = srun.judge(out, status, args.timeout)
    for c in console:
        if not any(c in l for l in out):
            problems.append("no %r on the console" % c)
    if not answers:
        problems.append("the program never listed the devices")
    else:
        (guest, companions), host = guest_view(out), host_view(answers[0])
        if not host:
            problems.append("no devices in info usb: %r" % answers[0])
        elif guest != host:
            problems.append("guest %r, monitor %r" % (guest, host))
        if companions != ON_COMPANIONS.get(name, {}):
            problems.append("on the companions %r" % companions)
    return problems, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--rootimage", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=patience(240))
    ap.add_argument("--only", help="one machine of the table")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    failures = 0
    for name, extra, console, append in MACHINES:
        if args.only and name != args.only:
            continue
        problems, out = check(args, name, extra, console, append)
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
