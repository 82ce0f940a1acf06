"""The host's side of the program memdev: at each "mem-host: save ID PA
LEN" line QEMU's monitor saves that physical range (pmemsave); the
program's later "mem-host: check ID PA LEN BEFORE AFTER" line gives the
hashes of its /dev/mem reads before and after the save. Where the two
agree (the memory held still), the saved bytes must hash the same.
lines() gives "ok mem-host.NAME" / "FAIL mem-host.NAME: why" lines."""

import os
import re
import time

SAVE = re.compile(r"mem-host: save (\w+) (0x[0-9a-f]+) (\d+)")
CHECK = re.compile(r"mem-host: check ([a-z]+)(\d+) (0x[0-9a-f]+) (\d+) (0x[0-9a-f]+) (0x[0-9a-f]+)")


def fnv1a(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xffffffff
    return h


class Saver:
    """Answers the save marks through the monitor socket."""

    def __init__(self, monitor_say, sock, work):
        self.say, self.sock, self.work = monitor_say, sock, work

    def path(self, ident):
        return os.path.join(self.work, "memsave.%s" % ident)

    def on_line(self, text):
        m = SAVE.search(text)
        if not m:
            return
        out = self.path(m.group(1))
        if os.path.exists(out):
            os.unlink(out)
        self.say(self.sock, ['pmemsave %s %s "%s"' % (m.group(2), m.group(3), out)], 0.1)
        for _ in range(100):
            if os.path.exists(out) and os.path.getsize(out) == int(m.group(3)):
                break
            time.sleep(0.05)

    def lines(self, console):
        last = {}
        for text in console:
            m = CHECK.search(text)
            if m:
                last[m.group(1)] = m
        out = []
        for name, m in sorted(last.items()):
            ident = name + m.group(2)
            before, after = int(m.group(5), 16), int(m.group(6), 16)
            why = None
            if before != after:
                why = "the memory never held still"
            elif not os.path.exists(self.path(ident)):
                why = "no save of %s" % ident
            else:
                with open(self.path(ident), "rb") as f:
                    data = f.read()
                if len(data) != int(m.group(4)) or fnv1a(data) != after:
                    why = "pmemsave %#x hashes %#x, /dev/mem %#x" % (
                        int(m.group(3), 16), fnv1a(data), after)
            out.append("ok mem-host.%s" % name if why is None else
                       "FAIL mem-host.%s: %s" % (name, why))
        return out
