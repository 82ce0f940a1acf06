#!/bin/sh
# A short fuzzing run of the MP-table enumerator and the SMBIOS walk from
# the seeds apic_seeds.py writes (the host tests' MP tables among them).
#   apic_smoke.sh MPTABLE_FUZZER SMBIOS_FUZZER RUNS [-- RUNNER...]
set -eu
mpfuzz=$1 smfuzz=$2 runs=$3
shift 3
[ $# -gt 0 ] && [ "$1" = -- ] && shift
top=$(dirname "$mpfuzz")/corpus
rm -rf "$top/mptable" "$top/smbios" "$top"/mptable-* "$top"/smbios-*
python3 "$(dirname "$0")/apic_seeds.py" "$top/mptable" "$top/smbios"
for t in mptable smbios; do
	if [ $t = mptable ]; then fuzzer=$mpfuzz; else fuzzer=$smfuzz; fi
	log=$top/$t.log
	if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=4096 -artifact_prefix="$top/$t-" \
		"$top/$t" >"$log" 2>&1; then
		tail -n 40 "$log"
		echo "${t}_fuzzer failed; its input is $top/$t-*"
		exit 1
	fi
	tail -n 1 "$log"
done
