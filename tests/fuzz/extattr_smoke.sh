#!/bin/sh
# A short fuzzing run of the attribute-area walk and the stored-ACL checks
# from fixed seeds: an area of three records (one with an empty value), a
# record whose length is zero, one running past the area, and a stored
# ACL with a named user and a mask.
#   extattr_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/extattr
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
"$python" - "$corpus" <<'PY'
import struct, sys
d = sys.argv[1]
def rec(ns, name, value):
    n = len(name)
    p1 = (8 - (7 + n) % 8) % 8
    p2 = (8 - len(value) % 8) % 8
    length = 7 + n + p1 + len(value) + p2
    return struct.pack("<IBBB", length, ns, p2, n) + name + bytes(p1) + value + bytes(p2)
def acl(entries):
    b = struct.pack("<i", len(entries))
    for tag, ident, perm in entries:
        b += struct.pack("<IIHH", tag, ident, perm, 0)
    return b + bytes(388 - len(b))
U = 0xffffffff
seeds = {
    "three": rec(1, b"ab", b"xyz") + rec(1, b"c", b"") + rec(2, b"posix1e.acl_access", bytes(16)),
    "zero": struct.pack("<IBBB", 0, 1, 0, 1) + b"a" + bytes(16),
    "past": struct.pack("<IBBB", 4096, 1, 0, 1) + b"a" + bytes(24),
    "acl": acl([(1, U, 7), (2, 1001, 6), (4, U, 5), (16, U, 6), (32, U, 4)])
           + rec(1, b"tail", b"v"),
}
for k, v in seeds.items():
    open("%s/seed-%s" % (d, k), "wb").write(v)
PY
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=4096 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "extattr_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
