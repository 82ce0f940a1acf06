#!/bin/sh
# A short fuzzing run of the SMBIOS IPMI discovery from fixed seeds: a
# table holding a KCS description, and a BIOS area whose checksummed
# entry point leads to a table of its own.
#   ipmi_smbios_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/ipmi_smbios
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
# count/4, then a type-38 structure (KCS at 0xca2, spacing 1) and its empty string set
printf '\001\046\022\000\000\001\000\040\000\243\014\000\000\000\000\000\000\000\000\000\000' >"$corpus/seed-table"
# entry point at 0 (checksum fixed below), table at 0xf0020 of 20 bytes, 1 structure
python3 - "$corpus/seed-area" <<'PY'
import sys
e = bytearray(32)
e[0:4] = b"_SM_"; e[5] = 31; e[6] = 2; e[7] = 4; e[16:21] = b"_DMI_"
e[22] = 20; e[24:28] = (0xf0020).to_bytes(4, "little"); e[28] = 1
e[4] = (-sum(e)) & 0xff
t = bytearray([38, 18, 0, 0, 1, 0, 0x20, 0, 0xa3, 0x0c, 0, 0, 0, 0, 0, 0, 0x40, 5, 0, 0])
open(sys.argv[1], "wb").write(bytes(e + t))
PY
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=4096 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	exit 1
fi
