#!/usr/bin/env python3
"""Builds the root image from a manifest: a staging tree made here, then
xorriso (Rock Ridge and Joliet) with every owner and mode set in the
image itself, so the build machine's own users and umask do not show.

Manifest lines, tab-separated: path kind source mode uid gid
  kind: file (source copied), dir (source "-"), fifo (source "-"),
        sock (source "-": a socket node, bound by nobody on the image),
        symlink (source: the link's target; owner only, links have no mode)
Parents not listed become 0755 root directories.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--xorriso", default="xorriso")
    ap.add_argument("--stage", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("manifest")
    a = ap.parse_args()

    entries = []
    for lineno, line in enumerate(open(a.manifest), 1):
        line = line.rstrip("\n")
        if not line or line.startswith("#"):
            continue
        f = line.split("\t")
        if len(f) != 6 or not f[0].startswith("/") or f[1] not in ("file", "dir", "fifo", "sock", "symlink"):
            sys.exit("%s:%d: want path kind source mode uid gid" % (a.manifest, lineno))
        entries.append((f[0], f[1], f[2], int(f[3], 8), int(f[4]), int(f[5])))

    if os.path.exists(a.stage):
        shutil.rmtree(a.stage)
    os.makedirs(a.stage)
    for path, kind, src, _, _, _ in entries:
        dst = os.path.join(a.stage, path.lstrip("/"))
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        if kind == "file":
            shutil.copyfile(src, dst)
        elif kind == "dir":
            os.makedirs(dst, exist_ok=True)
        elif kind == "symlink":
            os.symlink(src, dst)
        elif kind == "sock":
            # Bound from its directory: socket paths are short on the host.
            here = os.getcwd()
            os.chdir(os.path.dirname(dst))
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.bind(os.path.basename(dst))
            finally:
                s.close()
                os.chdir(here)
        else:
            os.mkfifo(dst)

    cmd = [a.xorriso, "-as", "mkisofs", "-quiet", "-R", "-J", "-V", "KESTOVA_ROOT",
           "-o", a.out, a.stage, "--",
           "-chown_r", "0", "/", "--", "-chgrp_r", "0", "/", "--",
           "-find", "/", "-type", "d", "-exec", "chmod", "0755", "--",
           "-find", "/", "-type", "f", "-exec", "chmod", "0444", "--"]
    for path, kind, _, mode, uid, gid in entries:
        cmd += ["-chown", str(uid), path, "--", "-chgrp", str(gid), path, "--"]
        if kind != "symlink":
            cmd += ["-chmod", "0%o" % mode, path, "--"]
    if os.path.exists(a.out):
        os.unlink(a.out)
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       universal_newlines=True)
    if r.returncode != 0 or not os.path.exists(a.out):
        sys.stdout.write(r.stdout)
        sys.exit("xorriso failed")


if __name__ == "__main__":
    main()
