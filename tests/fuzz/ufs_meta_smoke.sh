#!/bin/sh
# A short run of the UFS metadata fuzzer over base volumes and seeds made
# now (ufs_meta_seeds.py).
#   ufs_meta_smoke.sh FUZZER RUNS PYTHON [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2 python=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
here=$(dirname "$0")
base=$(dirname "$fuzzer")/corpus
vols=$base/ufs_meta_volumes
seeds_dir=$base/ufs_meta_seeds
corpus=$base/ufs_meta
rm -rf "$vols" "$seeds_dir" "$corpus" "$corpus"-*
"$python" "$here/ufs_meta_seeds.py" "$vols" "$seeds_dir"
mkdir -p "$corpus"
seeds=$(ls "$seeds_dir" | sed "s|^|$seeds_dir/|")
if [ -d "$here/seeds/ufs_meta_fuzzer" ]; then
	seeds="$seeds $(ls "$here/seeds/ufs_meta_fuzzer" | sed "s|^|$here/seeds/ufs_meta_fuzzer/|")"
fi
seeds=$(echo $seeds | tr ' ' ,)
log=$corpus.log
if ! UFS_META_FUZZ_DIR=$vols "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=8193 \
    -artifact_prefix="$corpus-" -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "ufs_meta_fuzzer failed; its input is $corpus-* (volumes in $vols)"
	exit 1
fi
if ! grep -q "INITED" "$log"; then
	echo "ufs_meta_fuzzer did not load its seeds"
	exit 1
fi
tail -n 2 "$log"
