#!/bin/sh
# A short fuzzing run of rawif sends from seeds: an interface-index
# element with layer-2 items, a flood element, the no-check element.
#   rawif_ctl_smoke.sh FUZZER RUNS [-- RUNNER...]
set -eu
fuzzer=$1 runs=$2
shift 2
[ $# -gt 0 ] && [ "$1" = -- ] && shift
corpus=$(dirname "$fuzzer")/corpus/rawif_ctl
rm -rf "$corpus" "$corpus"-*
mkdir -p "$corpus"
b() { for v in "$@"; do printf "\\$(printf %03o "$v")"; done; }
le32() { b $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
el() { le32 "$1"; le32 0; le32 "$2"; } # length, level 0, type
frame() { b 1 128 194 0 0 2 2 0 0 0 0 1 136 9; head -c 46 /dev/zero; }
# ifindex 9; l2 item kind 2 (4 bytes); l2 item kind 1
{ b 4 56 0; el 20 20; le32 9; le32 0; el 20 25; b 2 0 4 0 1 2 3 4; el 16 25; b 1 0 0 0; frame; } \
	>"$corpus/items"
# ifindex 9; flood kind 3 with 6 bytes (padded)
{ b 36 44 0; el 20 20; le32 9; le32 0; el 22 21; b 3 0 6 0 1 2 3 4 5 6 0 0; frame; } >"$corpus/flood"
# no check; bridge domain 7
{ b 6 32 0; el 14 22; b 0 0 0 0; el 14 23; b 7 0 0 0; frame; } >"$corpus/nocheck"
# The inputs of mended faults, named one by one (a fuzzer under user-mode
# QEMU cannot list a directory).
kept=$(dirname "$0")/seeds/rawif_ctl_fuzzer
[ -d "$kept" ] && cp "$kept"/* "$corpus"/
seeds=$(ls "$corpus" | sed "s|^|$corpus/|" | paste -sd, -)
log=$corpus.log
if ! "$@" "$fuzzer" -runs="$runs" -seed=1 -entropic=0 -max_len=512 -artifact_prefix="$corpus-" \
    -seed_inputs="$seeds" "$corpus" >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "rawif_ctl_fuzzer failed; its input is $corpus-*"
	exit 1
fi
tail -n 2 "$log"
