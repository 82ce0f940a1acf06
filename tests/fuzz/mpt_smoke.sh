#!/bin/sh
# A short fuzzing run of the Fusion-MPT reply handling from fixed seeds:
# sane handshake replies with each port type, then rounds of interrupts,
# configuration reads, an exhausted pool, resets, SCSI I/O and Fibre Channel
# link services, target-mode command buffers and target CCBs, and integrated
# RAID (pages, actions and events) over fuzzed replies.
#   mpt_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/mpt
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
for type in 0 1 2 3; do
	for round in 0 1 2 3 4 5 6 7 8; do
		# verbose, no target table, facts (mode 0: sane, frame size 32,
		# credits 16), port facts of the type, IOC Init, then the rounds.
		{ printf '\003\000\000'
		  head -c 64 /dev/zero
		  printf '\040\020\000\000'
		  head -c 24 /dev/zero
		  printf "\\$(printf %03o $type)\\000"
		  head -c 4 /dev/zero
		  printf "\\$(printf %03o $round)\\002\\001\\003\\000\\004"
		  head -c 300 /dev/urandom 2>/dev/null | tr '\000' '\001' || true
		} >"$corpus/seed-$type-$round"
	done
done
head -c 2048 /dev/zero >"$corpus/zeros"
# A Fibre Channel target port: command buffers posted and loaded with
# commands, then rounds of target CCBs (round byte 8).
for fill in '\010' '\052'; do
	{ printf '\003\000\000'
	  head -c 64 /dev/zero
	  printf '\040\020\000\000'
	  head -c 24 /dev/zero
	  printf '\001\000'
	  head -c 4 /dev/zero
	  printf '\007\003\020\000'
	  head -c 1500 /dev/zero | tr '\000' "$fill"
	} >"$corpus/target-$(printf %s "$fill" | tr -d '\\')"
done
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=4096 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "mpt_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
