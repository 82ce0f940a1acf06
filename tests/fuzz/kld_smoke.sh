#!/bin/sh
# A short fuzzing run of the ELF class's in-memory loader and of the hints
# walk. The loader starts from the test modules and the reproducers of
# mended faults kept in seeds/kld_elf_fuzzer, the hints walk from the
# hints files of the kernel tests (tests/kernel/kmodgen.py), each behind
# the four bytes that pick the module name and range. The seeds are named
# one by one, as smoke.sh explains.
#   kld_smoke.sh ELF_FUZZER HINTS_FUZZER KMOD_DIR RUNS [-- RUNNER...]
set -eu
elf=$1 hints=$2 kmod=$3 runs=$4
shift 4
[ $# -gt 0 ] && [ "$1" = -- ] && shift
here=$(dirname "$0")
run() {
	fuzzer=$1 corpus=$2
	shift 2
	seeds=$(ls "$corpus" | sed "s|^|$corpus/|" | paste -sd, -)
	log=$corpus.log
	if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=16384 \
	    -artifact_prefix="$corpus-" -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
		tail -n 40 "$log"
		echo "$(basename "$fuzzer") failed; its input is $corpus-*"
		exit 1
	fi
	tail -n 2 "$log"
}
base=$(dirname "$elf")/corpus
rm -rf "$base/kld_elf" "$base/kld_hints" "$base"/kld_elf-* "$base"/kld_hints-*
mkdir -p "$base/kld_elf" "$base/kld_hints"
cp "$kmod"/*.ko "$here"/seeds/kld_elf_fuzzer/* "$base/kld_elf"/
python3 - "$here/../kernel" "$base/kld_hints" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import kmodgen
for name, module, rng, _, img in kmodgen.hints():
    if len(img) <= 16384 - 4:
        sel = (len(module) - 1) | (8 if rng else 0)
        with open("%s/%s" % (sys.argv[2], name), "wb") as f:
            f.write(bytes([sel]) + (bytes(rng) if rng else b"\0\0\0") + img)
PY
run "$elf" "$base/kld_elf" "$@"
run "$hints" "$base/kld_hints" "$@"
