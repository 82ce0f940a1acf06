#!/usr/bin/env python3
"""Seeds of the filter fuzzer: 64 key bytes, then an image from the host
test's rows and random rule sets (tests/host/dfw_ref.py), one file each.

  dfw_seeds.py DIR
"""

import os
import random
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "host"))
import dfw_ref  # noqa: E402


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    key = bytes(range(64))
    for name, img, _, _ in dfw_ref.check_cases():
        if len(img) >= 344:
            open(os.path.join(out, name), "wb").write(key + img)
    r = random.Random(7)
    for i in range(12):
        p, _ = dfw_ref.rand_prog(r, i)
        open(os.path.join(out, f"rand{i}"), "wb").write(key + p.image(swapped=i % 2 == 1)[0])


if __name__ == "__main__":
    main()
