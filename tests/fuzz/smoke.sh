#!/bin/sh
# A short run of every fuzz target, as a test: builds them, writes a seed
# corpus of valid encodings for each and runs each a fixed number of
# times from a fixed seed.
#   smoke.sh BUILD_DIR RUNS SEEDER FUZZER[=ENTRY,ENTRY...]... [-- RUNNER...]
# ENTRY is what the seeder takes (TYPE/TLVSELECTORS/IDRSELECTORS); RUNNER
# runs 32-bit programs where the machine cannot (tests/host/run32.sh).
set -eu
build=$1 runs=$2 seeder=$3
shift 3
targets=
while [ $# -gt 0 ] && [ "$1" != -- ]; do
	targets="$targets $1"
	shift
done
[ $# -gt 0 ] && shift
cmake --build "$build" --target idl_fuzzers
for t in $targets; do
	fuzzer=${t%%=*}
	corpus=$(dirname "$fuzzer")/corpus/$(basename "$fuzzer")
	rm -rf "$corpus" "$corpus"-*
	mkdir -p "$corpus"
	case $t in
	*=*) "$@" "$seeder" "$corpus" 6 $(echo "${t#*=}" | tr , ' ') ;;
	esac
	echo "== $(basename "$fuzzer"): $(ls "$corpus" | wc -l) seeds, $runs runs"
	log=$corpus.log
	if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1; then
		tail -n 40 "$log"
		echo "$(basename "$fuzzer") failed; its input is $corpus-*"
		exit 1
	fi
	tail -n 2 "$log"
done
