#!/bin/sh
# A short fuzzing run of the I2C masters from fixed seeds: a PCF8584 write
# and read that complete, a PCA9665 one-byte read, a PCA9665 NACK.
#   iic_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/iic
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
# chip/direction/flags, length, then every register read in turn
printf '\000\001\001\000\000\001' >"$corpus/seed-pcf-write"
printf '\002\002\001\000\000\000\000\000\000\001' >"$corpus/seed-pcf-read"
printf '\003\001\370\370\010\010\100\010\130\101' >"$corpus/seed-pca-read"
printf '\001\001\370\370\010\010\040' >"$corpus/seed-pca-nack"
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=512 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "iic_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
