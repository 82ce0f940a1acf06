#!/bin/sh
# A short fuzzing run of the mass-storage driver from fixed seeds: a
# Bulk-Only SCSI disk answering well, with a stalled and a bad status
# wrapper, a quirk device, a CBI floppy, and the entry without a wire
# protocol.
#   umass_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/umass
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import sys
d = sys.argv[1]
# pick, class choice, subclass, protocol, endpoint choice, two endpoint
# choices, speed; then the wire script (0 = answer well) and commands.
def dev(pick, sub=6, proto=0x50, speed=0):
    return bytes([pick, 1, sub, proto, 1, 1, 1, speed])
well = bytes([0] * 12)
cmds = bytes([0, 0, 0, 4, 0, 0, 0, 0, 5, 0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 6, 0, 7, 0, 0, 0])
open(d + "/bbb", "wb").write(dev(0) + well + cmds)
open(d + "/bbb-high", "wb").write(dev(0, speed=1) + well + cmds)
open(d + "/stall", "wb").write(dev(0) + well + bytes([4, 0, 0, 0, 1, 0, 1, 0, 0]) + cmds)
open(d + "/quirk", "wb").write(dev(1) + well + bytes([1, 0, 0, 0, 0]) + cmds)
open(d + "/cbi", "wb").write(dev(0, sub=4, proto=0) + well + cmds)
open(d + "/nowire", "wb").write(dev(6) + well + cmds)
# A data stage of no bytes that the controller says read some (it once
# copied from the transfer's missing buffer).
import base64
open(d + "/empty-read", "wb").write(base64.b64decode(
    "AAEGUAEWAQH//3oAQgAkACVkcml2ZXJQAQEBAHVodQAAJWRyaXZlcgAAEAAAAA=="))
PY
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=1024 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "umass_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
