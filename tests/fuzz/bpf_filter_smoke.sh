#!/bin/sh
# A short fuzzing run of the filter validator and machine from seeds:
# programs of loads, jumps, scratch memory and arithmetic over frames.
#   bpf_filter_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/bpf_filter
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
ins() { # code jt jf k, little-endian
	printf "\\$(printf %03o $(($1 & 255)))\\$(printf %03o $(($1 >> 8)))"
	printf "\\$(printf %03o $2)\\$(printf %03o $3)"
	printf "\\$(printf %03o $(($4 & 255)))\\$(printf %03o $((($4 >> 8) & 255)))"
	printf "\\$(printf %03o $((($4 >> 16) & 255)))\\$(printf %03o $((($4 >> 24) & 255)))"
}
frame() { printf '\002\000\000\000\000\001\000\021\042\063\104\125\010\000\105\000\000\064'; head -c 60 /dev/zero | tr '\0' 'z'; }
# ldh [12]; jeq 0x800; ldxb 4*([14]&0xf); ldh [x+16]; ret a / ret 0
{ printf '\005\016'; ins 0x28 0 0 12; ins 0x15 0 2 2048; ins 0xb1 0 0 14; ins 0x48 0 0 16
  ins 0x16 0 0 0; ins 0x06 0 0 0; frame; } >"$corpus/ip"
# st M[3]; ldx M[3]; ld len; div x; mul #3; lsh #40; ret a
{ printf '\006\003'; ins 0x02 0 0 3; ins 0x61 0 0 3; ins 0x80 0 0 0; ins 0x3c 0 0 0
  ins 0x24 0 0 3; ins 0x64 0 0 40; ins 0x16 0 0 0; frame; } >"$corpus/alu"
# ld [x+0xfffffff0]; ja +1; ret 0; ret #96
{ printf '\003\001'; ins 0x40 0 0 0xfffffff0; ins 0x05 0 0 1; ins 0x06 0 0 0; ins 0x06 0 0 96; frame; } >"$corpus/jump"
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=1024 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "bpf_filter_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
