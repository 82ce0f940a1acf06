#!/usr/bin/env python3
"""The console's screen as a person sees it: the system image boots with
QEMU's standard VGA and runs only the program syscons; at each of its
"sc-host: dump NAME" marks the host saves the text window (pmemsave of
0xb8000, a character and an attribute per cell) and the screen
(screendump). The cells must equal the grids below exactly (the cursor's
cell is left out: it is drawn into the cell and blinks); the screen must
equal the same grid drawn on the host from the 8x16 font the kernel
saved from the adapter (read from the guest's memory at the kernel's
font_16). At each "sc-host: keys K..." mark it types the keys with the
monitor's sendkey; the program checks what its terminal read."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
sys.path.append(os.path.dirname(os.path.abspath(__file__)))
import run as krun  # noqa: E402
import importlib.util  # noqa: E402
from patience import patience  # noqa: E402  (boot limits that grow with the load)

_spec = importlib.util.spec_from_file_location(
    "sysrun", os.path.join(os.path.dirname(os.path.abspath(__file__)), "run.py"))
sysrun = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(sysrun)

KERNBASE = 0xC0000000
COLS, ROWS = 80, 25

# name -> (rows of text from the top, {(x, y): attribute} other than 0x07,
# cursor (x, y)); rows not listed are blank.
SCREENS = {
    "attributes": (
        {0: "!lainRED", 4: "    AT55REVXQ", 6: "=" * 80, 7: "neZt"},
        {(5, 0): 0x0C, (6, 0): 0x0C, (7, 0): 0x0C,
         (8, 4): 0x70, (9, 4): 0x70, (10, 4): 0x70, (11, 4): 0x70},
        (1, 0)),
    "scroll": ({23: "bottom", 24: "after"}, {}, (5, 24)),
    # A glyph the program loaded (character 0xFE), between two others.
    "font": ({0: "A\xfeB"}, {}, (3, 0)),
}

# The 16 text colours: the standard VGA palette's 6-bit levels, widened
# to 8 bits the way QEMU's screendump does.
def _c6_to_8(v):
    v <<= 2
    return v | 3 if v & 0x40 else v


def _colour(i):
    lo, hi = 0x2A, 0x15 if i & 8 else 0
    r, g, b = (lo if i & 4 else 0) + hi, (lo if i & 2 else 0) + hi, (lo if i & 1 else 0) + hi
    if i == 6:
        g = 0x15   # brown
    return (_c6_to_8(r), _c6_to_8(g), _c6_to_8(b))


PALETTE = [_colour(i) for i in range(16)]


def expected_cells(name):
    rows, attrs, _ = SCREENS[name]
    cells = []
    for y in range(ROWS):
        text = rows.get(y, "").ljust(COLS)
        for x in range(COLS):
            cells.append((ord(text[x]), attrs.get((x, y), 0x07)))
    return cells


def compare_cells(name, data):
    """Problems of the saved text window against the grid."""
    want = expected_cells(name)
    cursor = SCREENS[name][2]
    bad = []
    for i in range(COLS * ROWS):
        x, y = i % COLS, i // COLS
        if (x, y) == cursor:
            continue
        got = (data[2 * i], data[2 * i + 1])
        if got != want[i]:
            bad.append("(%d,%d) %r/%#x not %r/%#x" % (x, y, chr(got[0]), got[1],
                                                   chr(want[i][0]), want[i][1]))
    return bad[:5]


def compare_pixels(name, ppm, font):
    """Problems of the screendump against the grid drawn from the font."""
    w, h, px = krun.read_ppm(ppm)
    if (w, h) not in ((720, 400), (640, 400)):
        return ["screen is %dx%d" % (w, h)]
    cw = w // COLS
    want = expected_cells(name)
    cursor = SCREENS[name][2]
    bad = []
    for i, (c, a) in enumerate(want):
        cx, cy = i % COLS, i // COLS
        if (cx, cy) == cursor:
            continue
        fg, bg = PALETTE[a & 0x0F], PALETTE[(a >> 4) & 0x07]
        for line in range(16):
            bits = font[c * 16 + line]
            for col in range(cw):
                if col < 8:
                    on = bits & (0x80 >> col)
                else:   # the ninth column repeats the eighth for line graphics
                    on = (bits & 1) if 0xC0 <= c <= 0xDF else 0
                p = px[(cy * 16 + line) * w + cx * cw + col]
                if p != (fg if on else bg):
                    bad.append("cell (%d,%d) line %d column %d is %s" % (cx, cy, line, col, p))
                    break
            if bad and bad[-1].startswith("cell (%d,%d)" % (cx, cy)):
                break
        if len(bad) >= 5:
            break
    return bad


def font_address(kernel):
    out = subprocess.run(["nm", kernel], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and re.fullmatch(r"_ZL7font_16|font_16", parts[2]):
            return int(parts[0], 16)
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--rootimage", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=patience(300))
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    sysrun.select_image(args.rootimage, args.work, "syscons")
    sock = os.path.join(args.work, "sc.monitor")
    if os.path.exists(sock):
        os.unlink(sock)
    font_va = font_address(args.kernel)
    dumps = {}

    def on_line(text, _proc):
        k = re.search(r"sc-host: keys (.+)", text)
        if k:
            krun.monitor_say(sock, ["sendkey %s" % key for key in k.group(1).split()], 0.3)
            return
        m = re.search(r"sc-host: dump (\S+)", text)
        if not m:
            return
        name = m.group(1)
        base = os.path.join(args.work, name)
        for suffix in (".cells", ".ppm", ".font"):
            if os.path.exists(base + suffix):
                os.unlink(base + suffix)
        time.sleep(0.5)   # one update period and more
        cmds = ['pmemsave 0xb8000 4000 "%s.cells"' % base, "screendump %s.ppm" % base]
        if font_va is not None:
            cmds.append('pmemsave %#x 4096 "%s.font"' % (font_va - KERNBASE, base))
        krun.monitor_say(sock, cmds, 0.2)
        for _ in range(100):
            if all(os.path.exists(base + s) and os.path.getsize(base + s) > 0
                   for s in (".cells", ".ppm")):
                break
            time.sleep(0.05)
        dumps[name] = base

    status, out = krun.boot(os.path.abspath(args.kernel), args.work,
                            ["-m", "128", "-initrd", "root.iso type=md_image",
                             "-rtc", "base=2020-01-01T00:00:00", "-vga", "std",
                             "-monitor", "unix:%s,server=on,wait=off" % sock],
                            "vfs.root.mountfrom=cd9660:/dev/md0", args.timeout,
                            stop_on="Manual root filesystem specification:",
                            on_line=on_line)
    with open(os.path.join(args.work, "sc_screen.console"), "w") as f:
        f.write("\n".join(out) + "\n")
    problems, passed, failed = sysrun.judge(out, status, args.timeout)
    results = []
    for name in SCREENS:
        base = dumps.get(name)
        if base is None or not os.path.exists(base + ".cells"):
            results.append((name, "no dump"))
            continue
        with open(base + ".cells", "rb") as f:
            bad = compare_cells(name, f.read())
        if not bad and os.path.exists(base + ".font"):
            with open(base + ".font", "rb") as f:
                font = f.read()
            bad = compare_pixels(name, base + ".ppm", font)
        elif not bad:
            bad = ["no font to draw with"]
        results.append((name, "; ".join(bad) if bad else None))
    for name, problem in results:
        line = "ok sc-host.%s" % name if problem is None else "FAIL sc-host.%s: %s" % (name, problem)
        print(line)
        (passed if problem is None else failed).append(line)
    # The debugger key's stop, and "c" typed at the keyboard answered.
    if krun.in_order(out, ["KDB: enter: manual escape to debugger", "db> c"]) is not None:
        problems.append("no debugger entry by the debugger key")
    if any(p for _, p in results):
        problems.append("screen FAIL lines")
    for l in failed:
        print(l)
    if problems:
        print("sc_screen: FAILED (%s)" % "; ".join(problems))
        print("\n".join("  | " + l for l in out[-30:]))
    print("sc_screen: %d passed, %d failed" % (len(passed), len(failed)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
