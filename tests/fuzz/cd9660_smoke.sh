#!/bin/sh
# A short fuzzing run of the cd9660 targets from seeds cut out of images
# the outside tools make at test time (cd9660_seeds.py). The seeds are
# named one by one, as smoke.sh explains.
#   cd9660_smoke.sh RUNS FUZZER... [-- RUNNER...]
set -eu
runs=$1
shift
fuzzers=
while [ $# -gt 0 ] && [ "$1" != -- ]; do
	fuzzers="$fuzzers $1"
	shift
done
[ $# -gt 0 ] && shift
here=$(dirname "$0")
for fuzzer in $fuzzers; do
	base=$(dirname "$fuzzer")/corpus
	break
done
rm -rf "$base/cd9660_seeds"
python3 "$here/cd9660_seeds.py" "$base/cd9660_seeds"
for fuzzer in $fuzzers; do
	name=$(basename "$fuzzer")
	# cd9660_susp_fuzzer takes the seeds of susp, and so on.
	kind=${name#cd9660_}
	kind=${kind%_fuzzer}
	seeds_dir=$base/cd9660_seeds/$kind
	corpus=$base/$name
	rm -rf "$corpus" "$corpus"-*
	mkdir -p "$corpus"
	seeds=$(ls "$seeds_dir" | sed "s|^|$seeds_dir/|" | paste -sd, -)
	if [ -z "$seeds" ]; then
		echo "$name: no seeds"
		exit 1
	fi
	log=$corpus.log
	if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=65536 \
	    -artifact_prefix="$corpus-" -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
		tail -n 40 "$log"
		echo "$name failed; its input is $corpus-*"
		exit 1
	fi
	if ! grep -q "INITED" "$log"; then
		echo "$name did not load its seeds"
		exit 1
	fi
	tail -n 2 "$log"
done
