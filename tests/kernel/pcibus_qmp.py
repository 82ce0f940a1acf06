"""The PCI boots: the kernel lists every function it found ("pcifn" lines)
and waits; meanwhile QEMU's own view is fetched with QMP's query-pci from
the same QEMU and the two must agree on addresses, ids, class, BARs and
interrupt lines. The other pcibus_ cases then run on the same machine."""

import json
import os
import re
import socket
import time

# Two 82557s, a bridge holding a NIC and a second bridge, edu (a function
# with MSI and no driver) and an e1000e (power management).
DEVICES = {
    "pc": ["-device", "i82557b", "-device", "i82557b",
           "-device", "pci-bridge,chassis_nr=1,id=br1,addr=6",
           "-device", "i82557b,bus=br1,addr=1",
           "-device", "pci-bridge,chassis_nr=2,id=br2,bus=br1,addr=2",
           "-device", "edu", "-device", "e1000e"],
    "q35": ["-device", "i82557b", "-device", "i82557b",
            "-device", "pci-bridge,chassis_nr=1,id=br1,bus=pcie.0,addr=6",
            "-device", "i82557b,bus=br1,addr=1",
            "-device", "pci-bridge,chassis_nr=2,id=br2,bus=br1,addr=2",
            "-device", "edu", "-device", "e1000e"],
}

# A vendor file whose last line has no newline.
VENDORS = "8086\tIntel Corporation\n\t7000\tPIIX3\n1234\tQEMU test devices\n\t11e8\tedu"

FN = re.compile(r"^pcifn (\d+):(\d+):(\d+) ([0-9a-f]{4}):([0-9a-f]{4}) class "
                r"([0-9a-f]{4}) pin (\d+) irq (\d+) bars(.*)$")


def qmp(path, command):
    """One QMP command over a fresh connection; its "return" value."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    for _ in range(100):
        try:
            s.connect(path)
            break
        except OSError:
            time.sleep(0.1)
    f = s.makefile("rw")
    f.readline()  # greeting
    for cmd in ({"execute": "qmp_capabilities"}, {"execute": command}):
        f.write(json.dumps(cmd) + "\n")
        f.flush()
        while True:
            reply = json.loads(f.readline())
            if "return" in reply or "error" in reply:
                break
    s.close()
    return reply.get("return")


def flatten(buses):
    out = []
    for bus in buses:
        for dev in bus["devices"]:
            out.append((bus["bus"], dev))
            br = dev.get("pci_bridge")
            if br and "devices" in br:
                out += flatten([{"bus": br["bus"]["secondary"],
                                 "devices": br["devices"]}])
    return out


def compare(kernel_fns, qemu):
    problems = []
    seen = {}
    for busno, dev in flatten(qemu):
        key = (busno, dev["slot"], dev["function"])
        seen[key] = dev
        k = kernel_fns.get(key)
        if k is None:
            problems.append("kernel misses %d:%d:%d" % key)
            continue
        if (k["vendor"], k["device"]) != (dev["id"]["vendor"], dev["id"]["device"]):
            problems.append("%d:%d:%d ids %r" % (key + ((k["vendor"], k["device"]),)))
        if k["class"] != dev["class_info"]["class"]:
            problems.append("%d:%d:%d class %04x != %04x" %
                            (key + (k["class"], dev["class_info"]["class"])))
        if "irq" in dev and k["pin"] and dev["irq"] != k["irq"]:
            problems.append("%d:%d:%d irq %d != %d" % (key + (k["irq"], dev["irq"])))
        for reg in dev.get("regions", []):
            if reg["bar"] > 5:
                continue
            want = ("i" if reg["type"] == "io" else "m", reg["address"], reg["size"])
            got = k["bars"].get(reg["bar"])
            if got != want:
                problems.append("%d:%d:%d BAR %d %r != QEMU %r" %
                                (key + (reg["bar"], got, want)))
    for key in kernel_fns:
        if key not in seen:
            problems.append("QEMU has no %d:%d:%d" % key)
    return problems


def parse(lines):
    fns = {}
    for l in lines:
        m = FN.match(l)
        if not m:
            continue
        bars = {}
        for word in m.group(9).split():
            i, rest = word.split("=")
            t, start, count = rest.split(":")
            bars[int(i)] = (t, int(start, 16), int(count, 16))
        fns[(int(m.group(1)), int(m.group(2)), int(m.group(3)))] = {
            "vendor": int(m.group(4), 16), "device": int(m.group(5), 16),
            "class": int(m.group(6), 16), "pin": int(m.group(7)),
            "irq": int(m.group(8)), "bars": bars}
    return fns


def check_pci(machine, kernel, work, args, boot, check_run):
    name = "pcibus-" + machine
    sock = os.path.join(work, name + ".qmp")
    if os.path.exists(sock):
        os.unlink(sock)
    vend = os.path.join(work, "pci_vendors.txt")
    with open(vend, "w") as f:
        f.write(VENDORS)
    state = {"qemu": None}

    def on_line(text, proc):
        if text.startswith("pcilist end"):
            state["qemu"] = qmp(sock, "query-pci")
            proc.stdin.write(b"\r")
            proc.stdin.flush()

    append = "-v ktest.pcibus=1 ktest.select=pcibus_"
    qemu = (["-M", machine, "-m", "64", "-qmp", "unix:%s,server=on,wait=off" % sock,
             "-initrd", "pci_vendors.txt type=pci_vendor_data"] + DEVICES[machine])
    status, lines = boot(kernel, work, qemu, append, args.timeout, on_line=on_line)
    with open(os.path.join(work, name + ".console"), "w") as f:
        f.write("\n".join(lines) + "\n")
    ok, counted = check_run(name, status, lines, work)
    problems = []
    fns = parse(lines)
    if state["qemu"] is None:
        problems.append("no query-pci answer")
    else:
        problems += compare(fns, state["qemu"])
    # The NIC in slot 1 behind the bridge interrupts on the bridge's pin B.
    if not any(re.match(r"^pcib\d+: slot 1 INTA is routed to irq \d+$", l)
               for l in lines):
        problems.append("no routing line for slot 1 behind the bridge")
    if machine == "pc" and not any(
            l == "Correcting Natoma config for non-SMP" for l in lines):
        problems.append("no Natoma correction")
    if problems:
        print("%s: FAILED" % name)
        for p in problems:
            print("  " + p)
        ok = False
    else:
        print("%s: %d functions agree with QEMU" % (name, len(fns)))
    return ok, counted
