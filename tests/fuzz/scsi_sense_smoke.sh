#!/bin/sh
# A short fuzzing run of sense and inquiry decoding from crafted seeds:
# fixed and deferred sense with every sense-key-specific form, a range
# row, a short additional length, and quirk devices' inquiry data.
#   scsi_sense_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/scsi_sense
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import sys
d = sys.argv[1]
def sense(code, key, asc, ascq, addl=10, info=0, sks=b"\0\0\0", fru=0):
    s = bytes([code, 0, key]) + info.to_bytes(4, "big") + bytes([addl]) + b"\0" * 4
    s += bytes([asc, ascq, fru]) + sks
    return s.ljust(32, b"\0")
def inquiry(t, rem, v, p):
    b = bytes([t, 0x80 if rem else 0, 3, 2, 31, 0, 0, 2]) + v.ljust(8).encode()
    return b + p.ljust(16).encode() + b"1.0 "
seeds = {
    "medium": b"\x01" + sense(0xf0, 3, 0x11, 0, info=0x1234, sks=b"\x80\x00\x07"),
    "illegal": b"\x00" + sense(0xf0, 5, 0x24, 0, sks=b"\xcb\x00\x04"),
    "deferred": b"\x03" + sense(0xf1, 3, 0x0c, 0, fru=5) + inquiry(0, False, "QUANTUM", "FIREBALL S1"),
    "range": b"\x08" + sense(0x70, 4, 0x40, 0x85) + inquiry(0, True, "SONY", "SMO-X"),
    "short": b"\x02" + sense(0x70, 2, 4, 1, addl=4),
    "other": b"\x11" + sense(0x85, 3, 0, 0, info=9),
    "flash": b"\x04" + sense(0x70, 6, 0x29, 0) + inquiry(0, True, "Generic", "USB Flash Disk"),
    "plextor": b"\x00" + sense(0x70, 0, 0, 0) + inquiry(5, True, "PLEXTOR", "CD-ROM PX-40"),
}
for name, data in seeds.items():
    open("%s/%s" % (d, name), "wb").write(data)
PY
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=300 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "scsi_sense_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
