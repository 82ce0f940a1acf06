"""Reads back the volumes the program ufsns changed and compares them with
the expected tree of ufsns_tree.py: UFS1 through sleuthkit (fls -r -p for
the names, istat for type, mode, owner, size and links, icat for the
bytes and long link targets), UFS2 through this project's own layout
reader ufsimg.py (sleuthkit does not read UFS2)."""

import datetime
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ufsimg  # noqa: E402
import ufsns_tree  # noqa: E402

KIND_OF_FLS = {"r": "file", "d": "dir", "l": "link", "p": "fifo", "c": "chr"}
KIND_OF_MODE = {0o100000: "file", 0o040000: "dir", 0o120000: "link", 0o010000: "fifo",
                0o020000: "chr"}
MODE_CHARS = "rwxrwxrwx"


def mode_string(kind, mode):
    # sleuthkit marks a regular file with "r".
    lead = {"file": "r", "dir": "d", "link": "l", "fifo": "p", "chr": "c"}[kind]
    return lead + "".join(c if mode & (1 << (8 - i)) else "-" for i, c in enumerate(MODE_CHARS))


def run(*cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout


def compare(name, path, want, got):
    """got: (kind, mode string, uid, gid, nlink, size, bytes or target, mtime)."""
    kind, mode, uid, gid, nlink, content, mtime = want
    problems = []
    exp = (kind, mode_string(kind, mode), uid, gid, nlink)
    if tuple(got[:5]) != exp:
        problems.append("%s /%s: %s, want %s" % (name, path, got[:5], exp))
    if content is not None:
        c = content.encode() if isinstance(content, str) else content
        if got[5] != len(c) or got[6] != c:
            problems.append("%s /%s: %d bytes that differ from the %d expected" %
                            (name, path, got[5], len(c)))
    if mtime is not None and got[7] != mtime:
        problems.append("%s /%s: modified at %s, want %d" % (name, path, got[7], mtime))
    return problems


def read_ufs1(path):
    """path -> got-tuple, through sleuthkit."""
    out = {}
    names = {"": ("d", 2)}
    for line in run("fls", "-r", "-p", path).decode().splitlines():
        m = re.match(r"^(\S)/(\S) (\*\s)?(\d+)(\(realloc\))?:\t(.*)$", line)
        if not m or m.group(6).startswith("$Orphan"):
            continue
        if m.group(3):
            continue  # a deleted name
        names[m.group(6)] = (m.group(2), int(m.group(4)))
    for p, (t, ino) in names.items():
        st = run("istat", path, str(ino)).decode()
        field = lambda key: re.search(r"^%s:\s*(.*)$" % re.escape(key), st, re.M)
        uid, gid = (int(x) for x in field("uid / gid").group(1).split("/"))
        size = int(field("size").group(1))
        nlink = int(field("num of links").group(1))
        mode = field("mode").group(1).strip()
        kind = KIND_OF_FLS.get(t, t)
        if kind == "link":
            content = field("symbolic link to").group(1).encode()
        elif kind == "file":
            content = run("icat", path, str(ino))
        else:
            content = None
        mt = re.search(r"^File Modified:\s*(\S+ \S+)", st, re.M).group(1)
        stamp = int(datetime.datetime.strptime(mt, "%Y-%m-%d %H:%M:%S").replace(
            tzinfo=datetime.timezone.utc).timestamp())
        out[p] = (kind, mode, uid, gid, nlink, size, content, stamp)
    return out


def entries(vol, ino):
    d = vol.read(ino)
    off = 0
    while off < len(d):
        e_ino, reclen, typ, namlen = struct.unpack_from("<IHBB", d, off)
        if reclen == 0:
            break
        if e_ino not in (0, 1):
            name = d[off + 8:off + 8 + namlen].decode()
            if name not in (".", ".."):
                yield name, e_ino
        off += reclen


def read_ufs2(data):
    """path -> got-tuple, through ufsimg."""
    vol = ufsimg.Volume(data)
    out = {}
    todo = [("", 2)]
    while todo:
        path, ino = todo.pop()
        off = vol.inode_offset(ino)
        mode, nlink, uid, gid = struct.unpack_from("<HhII", vol.data, off)
        size = struct.unpack_from("<Q", vol.data, off + 16)[0]
        mtime = struct.unpack_from("<q", vol.data, off + 40)[0]
        kind = KIND_OF_MODE.get(mode & 0o170000, oct(mode))
        content = None
        if kind == "file":
            content = vol.read(ino)
        elif kind == "link":
            # Targets shorter than the in-inode area (120 bytes) live there.
            content = bytes(vol.data[off + 112:off + 112 + size]) if size < 120 else vol.read(ino)
        ms = mode_string(kind, mode & 0o777) if kind in KIND_OF_MODE.values() else oct(mode)
        out[path] = (kind, ms, uid, gid, nlink, size, content, mtime)
        if kind == "dir":
            for name, child in entries(vol, ino):
                todo.append((path + "/" + name if path else name, child))
    return out


def check(name, version, data, work):
    """Problems of one written volume."""
    if version == 1:
        img = os.path.join(work, name + ".after")
        with open(img, "wb") as f:
            f.write(data)
        got = read_ufs1(img)
    else:
        got = read_ufs2(data)
    want = ufsns_tree.expected()
    problems = []
    if sorted(got) != sorted(want):
        problems.append("%s: names %s, want %s" % (name, sorted(got), sorted(want)))
    for p in sorted(set(got) & set(want)):
        problems += compare(name, p, want[p], got[p])
    if ufsimg.Volume(data).clean != 1:
        problems.append("%s: not marked clean after unmount" % name)
    return problems
