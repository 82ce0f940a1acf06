#!/bin/sh
# A short run of fuzz targets (built beforehand), as a test: writes a seed
# corpus of valid encodings for each, adds the inputs kept in
# tests/fuzz/seeds/<target> (reproducers of mended faults) and runs each a
# fixed number of times from a fixed seed. The seeds are named one by one
# (-seed_inputs): a 32-bit fuzzer under user-mode QEMU cannot list a
# directory of an ordinary file system, and would fuzz from nothing. A run
# that does not load its seeds fails.
# The smoke runs (here and in the other *_smoke.sh but tcp_opt's) take
# -entropic=0: the entropic schedule re-weighs the whole corpus after each
# new feature, which over a corpus of a thousand seeds cost more than the
# inputs (the envelope fuzzer: 52 s of 20000 runs, 7.7 s without, the
# same coverage).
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
for t in $targets; do
	fuzzer=${t%%=*}
	corpus=$(dirname "$fuzzer")/corpus/$(basename "$fuzzer")
	rm -rf "$corpus" "$corpus"-*
	mkdir -p "$corpus"
	case $t in
	*=*) "$@" "$seeder" "$corpus" 6 $(echo "${t#*=}" | tr , ' ') ;;
	esac
	kept=$(dirname "$0")/seeds/$(basename "$fuzzer")
	if [ -d "$kept" ]; then
		cp "$kept"/* "$corpus"/
	fi
	nseeds=$(ls "$corpus" | wc -l)
	seeds=$(ls "$corpus" | sed "s|^|$corpus/|" | paste -sd, -)
	echo "== $(basename "$fuzzer"): $nseeds seeds, $runs runs"
	log=$corpus.log
	if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -artifact_prefix="$corpus-" \
	    ${seeds:+-seed_inputs="$seeds"} "$corpus" >"$log" 2>&1; then
		tail -n 40 "$log"
		echo "$(basename "$fuzzer") failed; its input is $corpus-*"
		exit 1
	fi
	# "seed corpus: files: N" counts what was read, from the list and
	# from the directory where it can be listed.
	loaded=$(sed -n 's/.*seed corpus: files: \([0-9]*\).*/\1/p' "$log" | head -n 1)
	if [ "${loaded:-0}" -lt "$nseeds" ]; then
		tail -n 40 "$log"
		echo "$(basename "$fuzzer") loaded ${loaded:-0} of its $nseeds seeds"
		exit 1
	fi
	tail -n 2 "$log"
done
