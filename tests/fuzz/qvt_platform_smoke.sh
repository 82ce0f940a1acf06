#!/bin/sh
# A short fuzzing run of one of the platform's parsers of firmware data
# (the blade bay strings, the BIOS OEM block) from a few hand-made seeds.
#   qvt_platform_smoke.sh NAME FUZZER RUNS [-- RUNNER...]
set -eu
name=$1 fuzzer=$2 runs=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
top=$(dirname "$fuzzer")/corpus
dir=$top/$name
rm -rf "$dir" "$top/$name"-*
mkdir -p "$dir"
case $name in
bbd)
	printf 'V1-XUL1-SD1-PSD3-REP01-REB02-PRDQ917' >"$dir/tokens"
	printf '25070321' >"$dir/hex"
	printf 'v1-xul4-sd3-psd30-rep12-reb00-prdQ3800  ' >"$dir/large"
	printf 'V1-XUL1-SD1-PSD3-REP04-REB04-PRDQ999-X' >"$dir/bad" ;;
oem)
	# Offset 0x100: "$BOI", count 2 at byte 15, entries at 0xf0200 and
	# 0xf0208, each 8 bytes.
	printf '\000\001$BOI\000\000\000\000\000\000\000\000\000\000\000\002\000\002\017\000\010\002\017\000' >"$dir/two"
	printf '\000\001$BOI\000\000\000\000\000\000\000\000\000\000\000\377\377\377\377\377' >"$dir/wild" ;;
esac
# The inputs of mended faults.
kept=$(dirname "$0")/seeds/$(basename "$fuzzer")
[ -d "$kept" ] && cp "$kept"/* "$dir"/
log=$top/$name.log
seeds=$(ls "$dir" | sed "s|^|$dir/|" | tr '\n' ',' | sed 's/,$//')
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=512 -artifact_prefix="$top/$name-" \
	-seed_inputs="$seeds" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "$name fuzzer failed; its input is $top/$name-*"
	exit 1
fi
grep -q 'INITED' "$log" || { echo "$name fuzzer loaded no seeds"; exit 1; }
tail -n 1 "$log"
