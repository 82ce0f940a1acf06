#!/usr/bin/env python3
"""Writes kinfo_layout.h: the exported process record's field offsets,
worked out with struct from the record's field list (little-endian, no
padding), for the kern.proc test to compare with the C layout."""
import os
import struct
import sys

# (field, struct format) in record order.
FIELDS = [
    ("structsize", "I"), ("zero0", "I"), ("limit", "Q"), ("args", "Q"),
    ("paddr", "Q"), ("zero1", "16x"), ("textvp", "Q"), ("fd", "Q"),
    ("vmspace", "Q"), ("wchan", "Q"), ("pid", "i"), ("ppid", "i"),
    ("pgid", "i"), ("tpgid", "i"), ("sid", "i"), ("tsid", "i"),
    ("jobc", "h"), ("zero2", "h"), ("tdev", "I"), ("siglist", "4I"),
    ("sigmask", "4I"), ("sigignore", "4I"), ("sigcatch", "4I"),
    ("uid", "I"), ("ruid", "I"), ("svuid", "I"), ("rgid", "I"),
    ("svgid", "I"), ("ngroups", "h"), ("zero3", "h"), ("groups", "16I"),
    ("size", "Q"), ("rssize", "Q"), ("swrss", "q"), ("tsize", "q"),
    ("dsize", "q"), ("ssize", "q"), ("xstat", "H"), ("acflag", "H"),
    ("pctcpu", "I"), ("estcpu", "I"), ("slptime", "I"), ("swtime", "I"),
    ("zero4", "I"), ("runtime", "Q"), ("start", "2q"), ("childtime", "2q"),
    ("flag", "q"), ("kiflag", "q"), ("zero5", "I"), ("stat", "b"),
    ("nice", "b"), ("lock", "b"), ("zero6", "x"), ("oncpu", "B"),
    ("lastcpu", "B"), ("ocomm", "17s"), ("wmesg", "9s"), ("login", "18s"),
    ("lockname", "9s"), ("comm", "20s"), ("emul", "17s"), ("zero7", "108x"),
    ("jid", "i"), ("numthreads", "i"), ("tid", "i"), ("pri_class", "B"),
    ("pri_level", "B"), ("pri_native", "B"), ("pri_user", "B"),
    ("rusage", "18q"), ("childutime", "2q"), ("childstime", "2q"),
    ("zero8", "112x"), ("pcb", "Q"), ("kstack", "Q"), ("zero9", "136x"),
    ("rtgroup", "Q"), ("slpsecs", "q"), ("mflag", "q"), ("sflag", "q"),
    ("tdflags", "q"),
]


def main():
    out = ["// Made by kinfo_layout.py.", "#pragma once"]
    fmt = "<"
    for name, code in FIELDS:
        out.append("#define KIL_%s %d" % (name, struct.calcsize(fmt)))
        fmt += code
    out.append("#define KIL_SIZE %d" % struct.calcsize(fmt))
    os.makedirs(os.path.dirname(sys.argv[1]) or ".", exist_ok=True)
    with open(sys.argv[1], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
