#!/bin/sh
# A short fuzzing run of the disassembler from fixed seeds: prefixes,
# addressing forms, two-byte opcodes and the floating-point escapes.
#   db_disasm_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/db_disasm
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
printf '\125\146\120\350\020\000\000\000\213\104\044\004\017\100\017\013\324\012\324\020' >"$corpus/seed-edges"
printf '\336\351\330\301\331\350\337\340\335\331\333\343\146\147\213\106\004\363\245\360\017\261\016' >"$corpus/seed-float"
printf '\046\147\212\007\144\241\000\020\000\000\017\272\340\005\017\007\217\004\040\377\024\205\000\001\000\000' >"$corpus/seed-addr"
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=256 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "db_disasm_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
