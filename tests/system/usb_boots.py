#!/usr/bin/env python3
"""Boots the plain kernel with a UHCI controller of QEMU's, one boot per
machine of the table, and runs the usb program: the "usb" event node and
the "usb0" device-info and request ioctls. When the program has listed
every address ("@usb listed"), the monitor's "info usb" of the same run is
taken, and addresses, port paths, speeds and product texts must agree.
The devices: a hub on root port 1 and behind it a keyboard, a tablet, a
full-speed storage device and a second hub. Then a keyboard is plugged
into the second hub (depth 3) and taken out again through the monitor at
the program's "@usb plug" and "@usb unplug"."""

import argparse
import importlib.util
import os
import re
import socket
import sys
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
from patience import patience  # noqa: E402  (boot limits that grow with the load)

_spec = importlib.util.spec_from_file_location(
    "platform_boots", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                   "platform_boots.py"))
pb = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(pb)
srun = pb.srun



def devices(work):
    """The same tree on every machine; the storage holds a blank image."""
    img = os.path.join(work, "stick.img")
    with open(img, "wb") as f:
        f.truncate(1 << 20)
    return ["-device", "usb-hub,bus=uhci.0,port=1",
            "-device", "usb-kbd,bus=uhci.0,port=1.1",
            "-device", "usb-tablet,bus=uhci.0,port=1.2",
            "-drive", "if=none,id=stick,format=raw,file=%s" % img,
            "-device", "usb-storage,bus=uhci.0,port=1.3,drive=stick",
            "-device", "usb-hub,bus=uhci.0,port=1.4"]


# name, QEMU arguments, the controller's console line (None: it must not
# attach).
MACHINES = [
    # Slot 5: with -nodefaults slot 2 would share PIRQA with the PM
    # function's SCI, whose IRQ 9 the $PIR code then gives the link.
    ("pc", ["-device", "piix3-usb-uhci,id=uhci,addr=5"],
     "uhci0: <Intel 82371SB (PIIX3) USB controller>"),
    ("q35", ["-M", "q35", "-device", "ich9-usb-uhci1,id=uhci"],
     "uhci0: <UHCI (generic) USB controller>"),
    # A model whose record lacks the UHCI bit (SMBIOS makes it the Force
    # CPCI-765): the controller stays without a driver, no node appears.
    ("gate-off", ["-device", "piix3-usb-uhci,id=uhci,addr=5"], None),
]
GATE_OFF_SMBIOS = ["type=0,version=FV7.65",
                   "type=2,manufacturer=FORCE COMPUTERS,product=CPCI-765"]
SPEEDS = {1: "1.5", 2: "12", 3: "480"}
DEV = re.compile(r"usb-dev: addr=(\d+) speed=(\d+) vendor=\S+ product=\S+ name=(.*)$")
PORT = re.compile(r"usb-port: hub=(\d+) port=(\d+) addr=(\d+)")
INFO = re.compile(r"Device (\d+)\.(\d+), Port ([\d.]+), Speed ([\d.]+) Mb/s, Product (.*?)\s*$")


def image(args, work, mode):
    os.makedirs(work, exist_ok=True)
    manifest = os.path.join(work, "select.manifest")
    with open(os.path.join(os.path.dirname(args.rootimage), "root.manifest")) as f:
        lines = f.read()
    files = [("systest.select", "usb\n")] + ([("usb.mode", mode + "\n")] if mode else [])
    for name, text in files:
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


def monitor(sock, command):
    """The monitor's answer to one command (its echo and prompts left in)."""
    with socket.socket(socket.AF_UNIX) as m:
        m.connect(sock)
        m.settimeout(2)
        m.sendall(command.encode() + b"\n")
        data, deadline = b"", time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                chunk = m.recv(4096)
            except socket.timeout:
                if data.count(b"(qemu)") >= 2:
                    break
                continue
            if not chunk:
                break
            data += chunk
    return data.decode(errors="replace")


def guest_view(out):
    """{addr: (port path, speed text, product)} of the program's lines;
    the root hub (address 1) owns the top-level ports."""
    devs, parent = {}, {}
    for line in out:
        m = DEV.search(line)
        if m:
            devs[int(m.group(1))] = (SPEEDS.get(int(m.group(2)), "?"), m.group(3).strip())
        m = PORT.search(line)
        if m:
            parent[int(m.group(3))] = (int(m.group(1)), m.group(2))

    def path(a):
        hub, port = parent[a]
        return port if hub == 1 else path(hub) + "." + port
    view = {}
    for a, (speed, name) in devs.items():
        if a == 1:
            continue
        view[a] = (path(a) if a in parent else "?", speed, name)
    return view


# The monitor names a device by its model's text where that differs from
# the product string the device itself sends.
MONITOR_NAMES = {"QEMU USB MSD": "QEMU USB HARDDRIVE"}


def host_view(text):
    view = {}
    for line in text.splitlines():
        m = INFO.search(line)
        if m:
            view[int(m.group(2))] = (m.group(3), m.group(4),
                                     MONITOR_NAMES.get(m.group(5), m.group(5)))
    return view


def check(args, name, extra, console):
    work = os.path.join(args.work, name)
    image(args, work, "uhci" if console else "")
    sock = os.path.join(work, "monitor.sock")
    if os.path.exists(sock):
        os.unlink(sock)
    answers = []

    plugged = []

    def on_line(text, proc):
        if "@usb listed" in text and not answers:
            answers.append(monitor(sock, "info usb"))
        elif "@usb plug" in text:
            plugged.append(monitor(sock, "device_add usb-kbd,id=hot,bus=uhci.0,port=1.4.1"))
        elif "@usb unplug" in text:
            plugged.append(monitor(sock, "device_del hot"))
    status, out = pb.boot(args, work, 128, [] if console else GATE_OFF_SMBIOS,
                          extra=extra + devices(work) + ["-monitor", "unix:%s,server=on,wait=off" % sock],
                          on_line=on_line)
    problems, passed, failed = srun.judge(out, status, args.timeout)
    if console is None:
        if any("uhci0" in l or "usb0" in l for l in out):
            problems.append("a UHCI controller attached on a model without the bit")
        if not any("<serial bus, USB> at device 5.0 (no driver attached)" in l for l in out):
            problems.append("the controller was not left without a driver")
        if not any("ok usb.absent" in l for l in out):
            problems.append("usb.absent did not pass")
        return problems, out
    if not any(console in l for l in out):
        problems.append("no %r on the console" % console)
    if not answers:
        problems.append("the program never listed the devices")
    else:
        guest, host = guest_view(out), host_view(answers[0])
        if not host:
            problems.append("no devices in info usb: %r" % answers[0])
        elif guest != host:
            problems.append("guest %r, monitor %r" % (guest, host))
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
    for name, extra, console in MACHINES:
        if args.only and name != args.only:
            continue
        problems, out = check(args, name, extra, console)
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
