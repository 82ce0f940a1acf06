"""The "scrub" boot: the kernel case scrub_clears_memory leaves data in
free pages and a tagged page, prints the page runs the clearing pass must
keep ("scrub-keep START END") and shuts down with the zeroizing flag; the
pass clears memory and halts, writing
"scrub: cleared" straight to the UART. At that mark the whole guest memory
is saved with the monitor's pmemsave; every page from the first managed
page up to the end of memory must then be zero except the kept runs, the
tagged page must still hold its pattern and the message buffer's text must
be zero."""

import os
import re
import time

MEM_MB = 64
PAGE = 4096


def check(boot, monitor_say, kernel, work, timeout):
    sock = os.path.join(work, "scrub.monitor")
    image = os.path.join(work, "scrub.mem")
    for f in (sock, image):
        if os.path.exists(f):
            os.unlink(f)
    saved = []

    def on_line(text, _proc):
        if "scrub: cleared" not in text or saved:
            return
        monitor_say(sock, ['pmemsave 0 %#x "%s"' % (MEM_MB << 20, image)], 0.2)
        for _ in range(600):
            if os.path.exists(image) and os.path.getsize(image) == MEM_MB << 20:
                break
            time.sleep(0.1)
        saved.append(True)

    _, lines = boot(kernel, work, ["-m", str(MEM_MB), "-monitor",
                                   "unix:%s,server=on,wait=off" % sock],
                    "ktest.scrub=1 ktest.select=scrub_clears_memory", timeout,
                    stop_on="scrub: cleared", on_line=on_line)
    with open(os.path.join(work, "scrub.console"), "w") as f:
        f.write("\n".join(lines) + "\n")
    problems = judge(lines, image if saved else None)
    if problems:
        print("scrub: FAILED (%s)" % "; ".join(problems))
        print("\n".join("  | " + l for l in lines[-30:]))
        return False
    print("scrub: memory clear but the kept pages")
    return True


def judge(lines, image):
    num = lambda s: int(s, 16)
    keep, dirty, tagged, first, msgbuf = [], [], None, None, None
    for l in lines:
        m = re.match(r"scrub-keep (0x[0-9a-f]+) (0x[0-9a-f]+)$", l)
        if m:
            keep.append((num(m.group(1)), num(m.group(2))))
        m = re.match(r"scrub-dirty (0x[0-9a-f]+)$", l)
        if m:
            dirty.append(num(m.group(1)))
        m = re.match(r"scrub-tagged (0x[0-9a-f]+)$", l)
        if m:
            tagged = num(m.group(1))
        m = re.match(r"scrub-first (0x[0-9a-f]+) end (0x[0-9a-f]+)$", l)
        if m:
            first = (num(m.group(1)), num(m.group(2)))
        m = re.match(r"scrub-msgbuf (0x[0-9a-f]+) (0x[0-9a-f]+)$", l)
        if m:
            msgbuf = (num(m.group(1)), num(m.group(2)))
    if image is None:
        return ["no \"scrub: cleared\" mark, nothing saved"]
    if not any("Rebooting after scrubbing memory ..." in l for l in lines):
        return ["the shutdown did not take the zeroizing reboot"]
    if None in (tagged, first, msgbuf) or not dirty:
        return ["the case printed no page lists"]
    mem = open(image, "rb").read()
    problems = []
    zero = bytes(PAGE)
    kept = lambda pa: any(a <= pa < b for a, b in keep)
    if any(kept(pa) for pa in dirty) or not kept(tagged):
        problems.append("the kept runs hold a dirty page or miss the tagged one")
    left = [pa for pa in range(first[0], first[1], PAGE)
            if not kept(pa) and mem[pa:pa + PAGE] != zero]
    if left:
        problems.append("%d pages not cleared, the first at %#x" % (len(left), left[0]))
    if any(mem[pa:pa + PAGE] != zero for pa in dirty):
        problems.append("a page the case filled still holds data")
    if mem[tagged:tagged + PAGE] != b"\x5c" * PAGE:
        problems.append("the tagged page lost its contents")
    if mem[msgbuf[0]:msgbuf[0] + msgbuf[1]] != bytes(msgbuf[1]):
        problems.append("the message buffer's text is not cleared")
    # Nothing kept is left to chance: the run must have cleared most.
    cleared = (first[1] - first[0]) // PAGE - sum((b - a) // PAGE for a, b in keep)
    if cleared < 4096:
        problems.append("only %d pages were to be cleared" % cleared)
    return problems
