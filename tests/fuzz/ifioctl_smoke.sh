#!/bin/sh
# A short fuzzing run of the interface ioctls from fixed seeds: a list with
# a long link address and a tight buffer, a flags read, an address read.
#   ifioctl_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/ifioctl
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import struct, sys
d = sys.argv[1]
def dev(name, flags, devflags, alen, units):
    b = bytes([len(name)]) + bytes(ord(c) - ord('a') for c in name)
    return b + bytes([flags, devflags, alen]) + (bytes([18]) if alen else b"") + units
def unit(num, fams):
    return bytes([num, 0, 0, len(fams)]) + b"".join(fams)
def fam(af, table, addrs):
    return bytes([af, table, len(addrs)]) + bytes(addrs)
world = bytes([2]) + dev("lo", 0, 0, 0, bytes([0])) + bytes([0]) + \
    dev("fxp", 0, 1, 18, bytes([1]) + unit(0, [fam(2, 0, [2, 4])]))
lst = world + bytes([1, 1, 0, 1]) + struct.pack("<H", 77)
flags = world + bytes([1, 1, 0, 0]) + b"fxp.0".ljust(76, b"\0") + bytes([0])
addr = world + bytes([1, 1, 0, 0]) + b"fxp.0".ljust(76, b"\0") + bytes([1])
for n, v in (("list", lst), ("flags", flags), ("addr", addr)):
    open(d + "/" + n, "wb").write(v)
PY
seeds=$(ls "$corpus" | sed "s|^|$corpus/|" | paste -sd, -)
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=512 -artifact_prefix="$corpus-" \
    -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "ifioctl_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
