#!/bin/sh
# A short fuzzing run of the network tools' readers from fixed seeds.
#   netfmt_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/netfmt
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
# An echo reply of id 0x1234 with its time stamp, a port unreachable
# quoting a request, and a dump line.
printf '\105\000\000\044\000\000\000\000\100\001\000\000\300\000\002\001\300\000\002\002\000\000\000\000\022\064\000\007\001\002\003\004\005\006\007\010' >"$corpus/reply"
printf '\105\000\000\070\000\000\000\000\100\001\000\000\300\000\002\001\300\000\002\002\003\003\000\000\000\000\000\000\105\000\000\034\000\000\000\000\100\001\000\000\300\000\002\002\300\000\002\001\010\000\000\000\022\064\000\005' >"$corpus/unreach"
printf 'Addr 192.0.2.1 Expire 1180 Ref 2 Retry 0 l2 ifl 128 L2[14]52:54:00:12:34:56:02:00:00:00:45:01:08:00: 0 0' >"$corpus/arp"
# The inputs of mended faults, named one by one (a fuzzer under user-mode
# QEMU cannot list a directory).
kept=$(dirname "$0")/seeds/netfmt_fuzzer
[ -d "$kept" ] && cp "$kept"/* "$corpus"/
seeds=$(ls "$corpus" | sed "s|^|$corpus/|" | paste -sd, -)
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=512 -artifact_prefix="$corpus-" \
    -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "netfmt_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
