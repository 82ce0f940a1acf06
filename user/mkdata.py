#!/usr/bin/env python3
"""Makes the default data disk's empty volume: UFS2 by makefs, with soft
updates set in its superblock (this makefs has no option for it), the
way the system tests make theirs. tools/boot.sh copies it to the user's
disk only when that disk is missing.

  mkdata.py OUT [SIZE_MIB]
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
import mkufs  # noqa: E402
import ufsimg  # noqa: E402


def main():
    out = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    with tempfile.TemporaryDirectory() as tree:
        tmp = out + ".new"
        subprocess.run(["makefs", "-t", "ffs", "-o", "version=2,bsize=16384,fsize=2048",
                        "-s", "%dm" % mib, "-o", "density=16384", tmp, tree],
                       check=True, stdout=subprocess.DEVNULL)
    with open(tmp, "rb") as f:
        vol = ufsimg.Volume(f.read())
    mkufs.set_soft_updates(vol)
    with open(tmp, "wb") as f:
        f.write(vol.data)
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
