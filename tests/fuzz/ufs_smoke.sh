#!/bin/sh
# A short fuzzing run of the UFS fuzzer from makefs volumes made now
# (ufs_seeds.py), named one by one so that they load even where the
# corpus directory cannot be listed.
#   ufs_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
here=$(dirname "$0")
base=$(dirname "$fuzzer")/corpus
seeds_dir=$base/ufs_seeds
corpus=$base/ufs
rm -rf "$seeds_dir" "$corpus" "$corpus"-*
"$python" "$here/ufs_seeds.py" "$seeds_dir"
mkdir -p "$corpus"
# Reproducers of mended faults, kept with the sources.
seeds=$(ls "$seeds_dir" | sed "s|^|$seeds_dir/|")
if [ -d "$here/seeds/ufs_fuzzer" ]; then
	seeds="$seeds $(ls "$here/seeds/ufs_fuzzer" | sed "s|^|$here/seeds/ufs_fuzzer/|")"
fi
seeds=$(echo $seeds | tr ' ' ,)
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=131072 -artifact_prefix="$corpus-" \
    -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "ufs_fuzzer failed; its input is $corpus-*"
	exit 1
fi
if ! grep -q "INITED" "$log"; then
	echo "ufs_fuzzer did not load its seeds"
	exit 1
fi
tail -n 2 "$log"
