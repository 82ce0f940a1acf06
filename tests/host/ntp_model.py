#!/usr/bin/env python3
"""An exact-integer model of the clock discipline's arithmetic (phase and
frequency in nanoseconds with a 32-bit binary fraction), run over a fixed
set of scenarios. It writes ntp_golden.h: each step's inputs and the state
the kernel must hold after it. `--check FILE` fails when FILE differs from
what the model writes now."""

import sys

MAXPHASE, MAXFREQ, MINSEC, MAXSEC, MAXTC = 500000000, 500000, 256, 2048, 10
STA_PLL, STA_PPSFREQ, STA_PPSTIME, STA_FLL = 0x1, 0x2, 0x4, 0x8
STA_INS, STA_DEL, STA_UNSYNC, STA_FREQHOLD = 0x10, 0x20, 0x40, 0x80
STA_PPSSIGNAL, STA_PPSJITTER, STA_PPSWANDER, STA_PPSERROR = 0x100, 0x200, 0x400, 0x800
STA_CLOCKERR, STA_NANO, STA_MODE, STA_CLK, STA_RONLY = 0x1000, 0x2000, 0x4000, 0x8000, 0xff00
MOD_OFFSET, MOD_FREQUENCY, MOD_MAXERROR, MOD_ESTERROR = 0x1, 0x2, 0x4, 0x8
MOD_STATUS, MOD_TIMECONST, MOD_TAI = 0x10, 0x20, 0x80
MOD_MICRO, MOD_NANO, MOD_CLKB, MOD_CLKA = 0x1000, 0x2000, 0x4000, 0x8000
ONE = 1 << 32


def tdiv(a, b):
    """Division rounding toward zero."""
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


def rshift(v, n):
    return tdiv(v, 1 << n)


class Clock:
    def __init__(self):
        self.state, self.status, self.tai, self.monitor = 0, STA_UNSYNC, 0, 0
        self.constant, self.maxerror, self.esterror, self.reftime = 0, 500000, 500000, 0
        self.offset = self.freq = self.adj = self.adjtime = 0

    def error(self):
        s = self.status
        return bool((s & (STA_UNSYNC | STA_CLOCKERR)) or
                    ((s & (STA_PPSFREQ | STA_PPSTIME)) and not s & STA_PPSSIGNAL) or
                    ((s & STA_PPSTIME) and (s & STA_PPSJITTER)) or
                    ((s & STA_PPSFREQ) and (s & (STA_PPSWANDER | STA_PPSERROR))))

    def second(self, sec):
        self.maxerror += 500
        st, s = self.state, self.status
        if st == 0:
            if s & STA_INS:
                self.state = 1
            elif s & STA_DEL:
                self.state = 2
        elif st == 1:
            if not s & STA_INS:
                self.state = 0
            elif sec % 86400 == 0:
                sec -= 1
                self.state = 3
                self.tai += 1
        elif st == 2:
            if not s & STA_DEL:
                self.state = 0
            elif (sec + 1) % 86400 == 0:
                sec += 1
                self.tai -= 1
                self.state = 4
        elif st == 3:
            self.state = 4
        elif st == 4:
            if not s & (STA_INS | STA_DEL):
                self.state = 0
        f = rshift(self.offset, 4 + self.constant)
        self.offset -= f
        self.adj = f + self.freq
        if self.adjtime:
            a = self.adjtime
            r = 5000 if a > 1000000 else -5000 if a < -1000000 else \
                500 if a > 500 else -500 if a < -500 else a
            self.adjtime -= r
            self.adj += r * 1000 * ONE
        return sec

    def hardupdate(self, off, now):
        if not self.status & STA_PLL:
            return
        if not (self.status & STA_PPSTIME and self.status & STA_PPSSIGNAL):
            self.monitor = max(-MAXPHASE, min(MAXPHASE, off))
            self.offset = self.monitor * ONE
        if self.status & STA_PPSFREQ and self.status & STA_PPSSIGNAL:
            self.reftime = now
            return
        if self.status & STA_FREQHOLD or self.reftime == 0:
            self.reftime = now
        mtemp = now - self.reftime
        self.freq += rshift(self.monitor * ONE, 12 + 2 * self.constant) * mtemp
        self.status &= ~STA_MODE
        if mtemp >= MINSEC and (self.status & STA_FLL or mtemp > MAXSEC):
            self.freq += rshift(tdiv(self.monitor * 16, mtemp) * ONE, 6)
            self.status |= STA_MODE
        self.reftime = now
        self.freq = max(-MAXFREQ * ONE, min(MAXFREQ * ONE, self.freq))

    def ntp_adjtime(self, modes, offset, freq, maxerror, esterror, status, constant, now):
        if modes & MOD_MAXERROR:
            self.maxerror = maxerror
        if modes & MOD_ESTERROR:
            self.esterror = esterror
        if modes & MOD_STATUS:
            if self.status & STA_PLL and not status & STA_PLL:
                self.state, self.status = 0, STA_UNSYNC
            self.status = (self.status & STA_RONLY) | (status & ~STA_RONLY & 0xffffffff)
        if modes & MOD_TIMECONST:
            self.constant = max(0, min(MAXTC, constant))
        if modes & MOD_TAI and constant > 0:
            self.tai = constant
        if modes & MOD_NANO:
            self.status |= STA_NANO
        if modes & MOD_MICRO:
            self.status &= ~STA_NANO
        if modes & MOD_CLKB:
            self.status |= STA_CLK
        if modes & MOD_CLKA:
            self.status &= ~STA_CLK
        if modes & MOD_FREQUENCY:
            f = (freq * 1000) >> 16
            if f > MAXFREQ:
                self.freq = MAXFREQ * ONE
            elif f < -MAXFREQ:
                self.freq = -MAXFREQ * ONE
            else:
                self.freq = freq * 65536000
        if modes & MOD_OFFSET:
            self.hardupdate(offset if self.status & STA_NANO else offset * 1000, now)
        ro = tdiv(self.offset, ONE)
        if not self.status & STA_NANO:
            ro = tdiv(ro, 1000)
        rf = tdiv(tdiv(self.freq, 1000) * 65536, ONE)
        ret = 5 if self.error() else self.state
        return ro, rf, ret


US, NS = MOD_MICRO, MOD_NANO


def scenarios():
    """Each scenario is a list of steps: ("adj", modes, offset, freq, status,
    constant, now), ("sec", first second, count), ("slew", microseconds)."""
    pll = STA_PLL
    out = []
    # Offsets across the range and past it, each time constant, in both
    # resolutions; a second update later moves the frequency.
    for tc in range(0, 11):
        for off in (-600000000, -500000000, -123456789, -1000, 0, 999,
                    134217728, 250000000, 500000000, 1000000000):
            out.append([("adj", MOD_STATUS | MOD_NANO | MOD_TIMECONST, 0, 0, pll, tc, 1000),
                        ("adj", MOD_OFFSET, off, 0, 0, 0, 1000),
                        ("sec", 1001, 3),
                        ("adj", MOD_OFFSET, off // 3, 0, 0, 0, 1064),
                        ("sec", 1065, 2)])
    for off in (-500000, -1234, 77, 499999, 2500000):
        out.append([("adj", MOD_STATUS | MOD_MICRO, 0, 0, pll, 0, 50),
                    ("adj", MOD_OFFSET, off, 0, 0, 0, 50),
                    ("adj", MOD_OFFSET, off, 0, 0, 0, 90),
                    ("sec", 91, 1)])
    # Frequencies: ±600 ppm clamps, 33 ppm and fractions are kept.
    for ppm16 in (600 * 65536, -600 * 65536, 500 * 65536, 33 * 65536, -33 * 65536,
                  12345, -1, 32768000, 32768001, 0):
        out.append([("adj", MOD_FREQUENCY | MOD_STATUS, 0, ppm16, pll | STA_NANO, 0, 10),
                    ("sec", 11, 2)])
    # The FLL: intervals at and past its bounds, with and without the bit,
    # and a long gap that drives the PLL product past 64 bits.
    for flags, gap in ((0, 255), (0, 256), (0, 2048), (0, 2049), (STA_FLL, 256),
                       (STA_FLL, 1000), (STA_FLL, 100000), (0, 1000000),
                       (STA_FREQHOLD, 5000)):
        for off in (400000000, -400000000, 3000000):
            out.append([("adj", MOD_STATUS, 0, 0, pll | STA_NANO | flags, 0, 100),
                        ("adj", MOD_OFFSET, off, 0, 0, 0, 100),
                        ("adj", MOD_OFFSET, off, 0, 0, 0, 100 + gap),
                        ("sec", 101 + gap, 1)])
    # Large time constants keep the PLL term small, so the FLL term shows.
    for tc in (4, 10):
        for flags, gap in ((STA_FLL, 256), (STA_FLL, 3000), (0, 3000)):
            for off in (400000000, -300000000, 140000000):
                out.append([("adj", MOD_STATUS | MOD_TIMECONST, 0, 0,
                             pll | STA_NANO | flags, tc, 100),
                            ("adj", MOD_OFFSET, off, 0, 0, 0, 100),
                            ("adj", MOD_OFFSET, off, 0, 0, 0, 100 + gap),
                            ("sec", 101 + gap, 1)])
    # Status: read-only bits kept, PLL cleared resets the state, PPS error
    # rules, clock B and A, the TAI offset.
    out.append([("adj", MOD_STATUS, 0, 0, 0xffff, 0, 5),
                ("adj", MOD_STATUS, 0, 0, pll | STA_PPSFREQ, 0, 5),
                ("adj", MOD_STATUS, 0, 0, pll | STA_PPSTIME, 0, 5),
                ("adj", MOD_STATUS, 0, 0, STA_INS | pll, 0, 5),
                ("sec", 6, 1),
                ("adj", MOD_STATUS, 0, 0, 0, 0, 5),
                ("adj", MOD_CLKB | MOD_TAI, 0, 0, 0, 37, 5),
                ("adj", MOD_CLKA | MOD_TAI, 0, 0, 0, -4, 5),
                ("adj", MOD_TIMECONST, 0, 0, 0, 20, 5),
                ("adj", MOD_TIMECONST, 0, 0, 0, -3, 5)])
    # Leap seconds: insertion repeats the last second of the day, deletion
    # skips it, clearing the bit in time cancels.
    day = 86400 * 20000
    out.append([("adj", MOD_STATUS, 0, 0, pll | STA_INS, 0, 1), ("sec", day - 3, 8)])
    out.append([("adj", MOD_STATUS, 0, 0, pll | STA_DEL, 0, 1), ("sec", day - 4, 8)])
    out.append([("adj", MOD_STATUS, 0, 0, pll | STA_INS, 0, 1), ("sec", day - 5, 2),
                ("adj", MOD_STATUS, 0, 0, pll, 0, 1), ("sec", day - 3, 6)])
    out.append([("adj", MOD_STATUS, 0, 0, pll | STA_DEL, 0, 1), ("sec", day - 5, 2),
                ("adj", MOD_STATUS, 0, 0, pll, 0, 1), ("sec", day - 3, 6)])
    # adjtime: +2 s slews 5 ms a second down to 1 s, then 500 us a second,
    # then the rest at once; negative the same way.
    out.append([("slew", 2000000), ("sec", 500, 1), ("sec", 501, 198), ("sec", 699, 1),
                ("sec", 700, 1), ("sec", 701, 1997), ("sec", 2698, 1), ("sec", 2699, 1),
                ("sec", 2700, 1)])
    out.append([("slew", -1000321), ("sec", 10, 1), ("sec", 11, 1), ("sec", 12, 1999),
                ("sec", 2011, 1), ("sec", 2012, 1)])
    out.append([("slew", 499), ("sec", 10, 1), ("slew", -7), ("sec", 11, 1)])
    return out


def run():
    rows = []
    for n, sc in enumerate(scenarios()):
        c = Clock()
        for step in sc:
            ret = ro = rf = 0
            sec_out = 0
            adjsum = 0
            if step[0] == "adj":
                _, modes, off, freq, status, const, now = step
                ro, rf, ret = c.ntp_adjtime(modes, off, freq, 0, 0, status, const, now)
                a = (1, modes, off, freq, status, const, now)
            elif step[0] == "sec":
                _, first, count = step
                sec = first
                for i in range(count):
                    sec = c.second(sec) + 1
                    adjsum += c.adj >> 32
                sec_out = sec
                a = (2, first, count, 0, 0, 0, 0)
            else:
                old = c.adjtime
                c.adjtime = step[1]
                ro = old
                a = (3, step[1], 0, 0, 0, 0, 0)
            rows.append((n,) + a + (c.offset, c.freq, c.adj, c.adjtime, c.status,
                                    c.state, c.tai, c.constant, c.maxerror,
                                    c.monitor, sec_out, adjsum, ret, ro, rf))
    return rows


def c64(v):
    return "INT64_MIN" if v == -(1 << 63) else "%dLL" % v


def render(rows):
    lines = ["// Written by ntp_model.py: the clock discipline's steps and the",
             "// state each must leave. Do not edit.",
             "#pragma once",
             "#include <cstdint>",
             "",
             "struct ntp_golden_row {",
             "\tint scenario, op, a1, a2, a3, a4, a5, a6;",
             "\tint64_t offset, freq, adj, slew;",
             "\tint status, state, tai, constant, maxerror, monitor, sec;",
             "\tint64_t adjsum;",
             "\tint ret, r_offset, r_freq;",
             "};",
             "",
             "static const ntp_golden_row ntp_golden[] = {"]
    for r in rows:
        ints = list(r[:8])
        lines.append("\t{%s, %s, %s, %s, %s, %d, %d, %d, %d, %d, %d, %d, %s, %d, %d, %d}," % (
            ", ".join(str(x) for x in ints), c64(r[8]), c64(r[9]), c64(r[10]), c64(r[11]),
            r[12], r[13], r[14], r[15], r[16], r[17], r[18], c64(r[19]), r[20], r[21], r[22]))
    lines.append("};")
    return "\n".join(lines) + "\n"


def main():
    text = render(run())
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            if f.read() != text:
                print("%s differs from the model's output" % sys.argv[2])
                return 1
        return 0
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
