#!/usr/bin/env bash
# Runs fuzz targets for minutes rather than the seconds of the CI smoke
# runs, N side by side, and ends with one table: per target the
# executions, the seconds, the new corpus entries and what it found (a
# crash, time-out, out-of-memory or leak, with the input's path).
#
# Each target fuzzes its own corpus directory, build/tests/fuzz/long/NAME,
# given to libFuzzer as its corpus: the seeds are copied into it (the
# corpora the smoke runs leave, so run ctest -L fuzz first; the inputs
# kept in tests/fuzz/seeds/NAME; the test modules for kld_elf*), and what a
# run finds stays there for the next. No list of seeds goes on the command
# line, so a corpus of any size starts. A finding's input is
# build/tests/fuzz/long/NAME-KIND-HASH; keep it as a seed under
# tests/fuzz/seeds/NAME once mended.
#
#   tools/fuzz-long.sh [-j N] [-t SECONDS] [SECONDS-EACH] [NAME...]
#     -j N        N fuzzers at a time (default 1)
#     -t SECONDS  one input running longer is a time-out (default 60)
#     SECONDS-EACH  each target's time (default 300)
#     NAME        targets (default: every *_fuzzer in the build tree,
#                 build/ or $BUILD_DIR)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
fz=$build/tests/fuzz
jobs=1 unit_timeout=60
usage() { sed -n '/^#   tools/,/^#  *build\//s/^# \{0,1\}//p' "$0"; }
while getopts j:t:h opt; do
	case $opt in
	j) jobs=$OPTARG ;;
	t) unit_timeout=$OPTARG ;;
	h) usage; exit 0 ;;
	*) usage >&2; exit 2 ;;
	esac
done
shift $((OPTIND - 1))
[[ $jobs =~ ^[1-9][0-9]*$ && $unit_timeout =~ ^[1-9][0-9]*$ ]] ||
	{ echo "fuzz-long: -j and -t take a positive number" >&2; exit 2; }
secs=300
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
	secs=$1
	shift
fi
names=("$@")
[ -d "$fz" ] || { echo "fuzz-long: no $fz: build the tree first" >&2; exit 1; }
if [ ${#names[@]} -eq 0 ]; then
	mapfile -t names < <(cd "$fz" && for f in *_fuzzer; do [ -x "$f" ] && echo "$f"; done)
fi
[ ${#names[@]} -gt 0 ] || { echo "fuzz-long: no fuzz targets in $fz" >&2; exit 1; }
for name in "${names[@]}"; do
	[ -x "$fz/$name" ] || { echo "fuzz-long: no fuzz target $fz/$name" >&2; exit 2; }
done
# Where 32-bit programs do not run, through user-mode QEMU. There the
# fuzzer cannot list a large directory of an ordinary file system (its
# 32-bit readdir overflows on the 64-bit offsets the host hands the
# emulator), nor read a long list of seeds (ASan's large allocations
# fail under the emulator), so each run works on a copy of its corpus in
# a memory file system, whose offsets are small, and what it found is
# copied back.
runner=() stage= rc=0
"$fz/${names[0]}" -help=1 >/dev/null 2>&1 || rc=$?
if [ $rc -eq 126 ]; then
	runner=("$top/tests/host/run32.sh")
	stage=$(mktemp -d "${FUZZ_LONG_STAGE:-/dev/shm}/fuzz-long.XXXXXX")
	trap 'rm -rf "$stage"' EXIT
fi
# The UFS metadata fuzzer patches the volumes its smoke run made.
export UFS_META_FUZZ_DIR=${UFS_META_FUZZ_DIR:-$fz/corpus/ufs_meta_volumes}
long=$fz/long
mkdir -p "$long"

# One target: fills its corpus, fuzzes it and writes one result line
# (name, executions, seconds, new entries, finding) to $long/NAME.result.
run_one() {
	local name=$1 work=$long/$1 log=$long/$1.log base=${1%_fuzzer} d
	mkdir -p "$work"
	rm -f "$long/$name.result"
	# The smoke runs' corpora and seeds go by the target's name, with or
	# without its _fuzzer, idl_ or qvt_; the cd9660 targets share one
	# tree of seeds.
	for d in "$fz/corpus/$name" "$fz/corpus/$base" "$fz/corpus/${base}_seeds" \
	    "$fz/corpus/${base#idl_}" "$fz/corpus/${base#qvt_}" \
	    "$fz/corpus/cd9660_seeds/${base#cd9660_}" "$top/tests/fuzz/seeds/$name"; do
		# (cp -n fails where it skipped a file on newer coreutils.)
		if [ -d "$d" ]; then cp -rn "$d/." "$work/" || true; fi
	done
	if [ "${name#kld_elf}" != "$name" ] && [ -d "$build/tests/kmod" ]; then
		find "$build/tests/kmod" -maxdepth 1 -name '*.ko' -exec cp -n -t "$work" {} + || true
	fi
	# Inputs may grow to 16 KiB, or to the largest seed (whole images).
	local max_len
	max_len=$(find "$work" -type f -printf '%s\n' | sort -n | tail -n 1)
	[ "${max_len:-0}" -gt 16384 ] || max_len=16384
	local dir=$work
	if [ -n "$stage" ]; then
		dir=$stage/$name
		rm -rf "$dir"
		cp -r "$work" "$dir"
	fi
	local t0 rc=0
	t0=$(date +%s)
	# The fuzzer stops itself after SECONDS-EACH and a unit's time-out
	# (the first pass over the corpus comes before, a second a file is
	# ample); the outer limit only catches one that does not.
	local files
	files=$(find "$dir" -type f | wc -l)
	timeout -k 30 $((secs * 2 + unit_timeout * 2 + 600 + files)) \
		"${runner[@]}" "$fz/$name" -max_total_time="$secs" -max_len="$max_len" \
		-timeout="$unit_timeout" -print_final_stats=1 -artifact_prefix="$long/$name-" \
		"$dir" >"$log" 2>&1 || rc=$?
	if [ -n "$stage" ]; then
		cp -rn "$dir/." "$work/" || true
		rm -rf "$dir"
	fi
	local took=$(($(date +%s) - t0))
	local execs new found art slow
	execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
	new=$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -n 1)
	# A slow unit is written and the run goes on: noted, not a finding.
	art=$(sed -n 's/.*Test unit written to \([^ ]*\).*/\1/p' "$log" |
		grep -v -- "-slow-unit-" | tail -n 1 || true)
	slow=$(sed -n 's/.*Test unit written to \([^ ]*-slow-unit-[^ ]*\).*/\1/p' "$log" |
		tail -n 1)
	if [ -n "$stage" ] && grep -q "AddressSanitizer: CHECK failed" "$log"; then
		# ASan's own check, as its large allocations fail under the
		# emulator: not the target's fault.
		found="emulator: ASan's own check failed (not a finding), see $log"
	elif [ -n "$art" ]; then
		local kind=${art#"$long/$name-"}
		found="${kind%%-*} $art"
	elif [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
		found="hung: stopped after $took s, see $log"
	elif [ $rc -ne 0 ]; then
		found="failed (exit $rc), see $log"
	else
		found=ok${slow:+ (slow unit $slow)}
	fi
	printf '%s\t%s\t%s\t%s\t%s\n' "$name" "${execs:--}" "$took" "${new:--}" "$found" \
		>"$long/$name.result"
	echo "fuzz-long: $name: $found (${execs:-?} runs, $took s)"
}

trap 'kill $(jobs -p) 2>/dev/null; exit 130' INT TERM
echo "fuzz-long: ${#names[@]} targets, $secs s each, $jobs at a time; corpora and logs in $long"
for name in "${names[@]}"; do
	while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
		wait -n || true
	done
	run_one "$name" &
done
wait
trap - INT TERM

status=0 total=0 bad=0
printf '\n%-34s %12s %7s %6s  %s\n' target executions seconds new result
for name in "${names[@]}"; do
	total=$((total + 1))
	if [ -f "$long/$name.result" ]; then
		IFS=$'\t' read -r _ execs took new found <"$long/$name.result"
	else
		execs=- took=- new=- found="no result"
	fi
	printf '%-34s %12s %7s %6s  %s\n' "$name" "$execs" "$took" "$new" "$found"
	if [ "${found%% *}" != ok ]; then
		bad=$((bad + 1))
		status=1
	fi
done
echo "fuzz-long: $total targets, $((total - bad)) ok, $bad with a finding or a failure"
exit $status
