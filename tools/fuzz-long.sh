#!/usr/bin/env bash
# Runs every fuzz target for minutes rather than the seconds of the CI
# smoke runs, from the corpora those runs leave (run ctest -L fuzz first),
# the seeds kept in tests/fuzz/seeds and the test modules. A crash leaves
# its input beside the corpus (NAME-crash-*); keep it as a seed under
# tests/fuzz/seeds/NAME once mended.
#   tools/fuzz-long.sh [SECONDS-EACH] [NAME...]      (default 300 s, all)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
fz=$top/build/tests/fuzz
secs=${1:-300}
[ $# -gt 0 ] && shift
names=("$@")
[ ${#names[@]} -gt 0 ] || mapfile -t names < <(cd "$fz" && ls | grep '_fuzzer$')
# Where 32-bit programs do not run, through user-mode QEMU.
runner=()
"$fz/${names[0]}" -runs=0 >/dev/null 2>&1 || runner=("$top/tests/host/run32.sh")
status=0
for name in "${names[@]}"; do
	work=$fz/long/$name
	mkdir -p "$work"
	# Seeds are named one by one: under user-mode QEMU the fuzzer cannot
	# list a directory.
	for d in "$fz"/corpus/"${name%_fuzzer}"* "$top"/tests/fuzz/seeds/"$name"; do
		[ -d "$d" ] && cp -n "$d"/* "$work"/ 2>/dev/null || true
	done
	[ "${name#kld_elf}" != "$name" ] && cp -n "$top"/build/tests/kmod/*.ko "$work"/ 2>/dev/null
	seeds=$(ls "$work" | sed "s|^|$work/|" | paste -sd, -)
	echo "== $name ($secs s)"
	if ! "${runner[@]}" "$fz/$name" -max_total_time="$secs" -max_len=16384 \
	    -artifact_prefix="$fz/long/$name-" ${seeds:+-seed_inputs="$seeds"} "$work" \
	    >"$fz/long/$name.log" 2>&1; then
		tail -n 30 "$fz/long/$name.log"
		echo "$name: FAILED, its input is $fz/long/$name-*"
		status=1
	else
		tail -n 1 "$fz/long/$name.log"
	fi
done
exit $status
